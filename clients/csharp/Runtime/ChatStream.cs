using System;
using System.Collections.Generic;
using System.IO;
using System.Threading.Tasks;

namespace NpcRecall
{
    // What a game hears of a streamed turn while it runs. Each callback runs on the caller's
    // synchronisation context (Unity's main thread when called from it), in the order the
    // events came; a callback that throws ends the turn's reading with that exception.
    public sealed class ChatStreamHandlers
    {
        // How the NPC will speak, sent before the first piece. A service that does not send it
        // never calls this.
        public Action<SpeechStyle> OnStyle;

        // The next piece of the reply; the pieces joined are the reply.
        public Action<string> OnPiece;
    }

    // Reads a streamed turn's events from its body until `done` or `error`. Not thread-safe.
    internal static class ChatStream
    {
        // Returns the `done` event's response. Throws NpcRecallException for an `error` event
        // (with its step) and for a body that ends before either, and FormatException for an
        // event whose data the types do not match. Unknown events are skipped.
        public static async Task<ChatResponse> ReadAsync(Func<byte[], int, int, Task<int>> readBody, ChatStreamHandlers handlers)
        {
            var events = new Queue<KeyValuePair<string, string>>();
            var parser = new ServerSentEvents((name, data) => events.Enqueue(new KeyValuePair<string, string>(name, data)));
            var bytes = new byte[4096];
            while (true)
            {
                int read = await readBody(bytes, 0, bytes.Length);
                if (read == 0)
                    throw new NpcRecallException("the streamed turn ended before its last event: the reply is not complete", 200, null, null, null, null);
                parser.Feed(bytes, 0, read);
                while (events.Count > 0)
                {
                    var next = events.Dequeue();
                    ChatResponse done = Dispatch(next.Key, next.Value, handlers);
                    if (done != null) return done;
                }
            }
        }

        static ChatResponse Dispatch(string name, string data, ChatStreamHandlers handlers)
        {
            switch (name)
            {
                case "piece":
                    string text = StreamPiece.Read(Members(data, name)).Text;
                    if (handlers != null && handlers.OnPiece != null) handlers.OnPiece(text);
                    return null;
                case "style":
                    SpeechStyle style = SpeechStyle.Read(Members(data, name));
                    if (handlers != null && handlers.OnStyle != null) handlers.OnStyle(style);
                    return null;
                case "done":
                    return ChatResponse.Read(Members(data, name));
                case "error":
                    StreamError error = StreamError.Read(Members(data, name));
                    throw new NpcRecallException("the streamed turn failed at its step \"" + error.Step + "\": " + error.Error,
                        200, data, null, error.Step, null);
                default:
                    return null;  // an event this client does not know yet
            }
        }

        static Dictionary<string, object> Members(string data, string name)
        {
            return JsonFields.AsObject(Json.Parse(data), "the data of the event \"" + name + "\"");
        }
    }
}
