using System;
using System.Threading;

namespace NpcRecall.Tests
{
    // Requests the tests send, and ids no other test uses.
    static class Requests
    {
        static int next;

        // A player id of its own for each test, so pairs never meet.
        public static string Player(string stem) { return stem + "-" + Interlocked.Increment(ref next) + "-" + Guid.NewGuid().ToString("N").Substring(0, 6); }

        public static ChatRequest Chat(string message, bool save = true, string responseSource = LlmSource.OpenAI)
        {
            return new ChatRequest
            {
                SystemReactionPrompt = "You are Brom, a gruff blacksmith.",
                SceneContext = "The forge, at dusk.",
                Speaker = "player",
                Message = message,
                Responder = "npc",
                Save = save,
                Metadata = new SourceNames(LlmSource.OpenAI, responseSource),
            };
        }

        public static SaveRequest Save(string message)
        {
            return new SaveRequest { Speaker = "player", Message = message, Metadata = new SourceNames() };
        }

        // A line whose reply the stand-in writes in many pieces.
        public static string LongLine(int words)
        {
            var line = new System.Text.StringBuilder("Tell me");
            for (int i = 0; i < words; ++i) line.Append(" word").Append(i);
            return line.Append('?').ToString();
        }
    }
}
