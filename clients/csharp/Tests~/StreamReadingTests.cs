using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;
using System.Threading.Tasks;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // The streamed turn's reader on canned streams, cut into chunks of every size: events are
    // neither merged nor split whatever the chunking, line ends and UTF-8 sequences included.
    [TestFixture]
    public sealed class StreamReadingTests
    {
        const string Style = "{\"tone\":\"gruff\",\"delivery\":\"slow\",\"personality_overlay\":\"proud\",\"situational_modifier\":\"tired\"}";

        static string Stream(string lineEnd, params string[] events)
        {
            return string.Concat(events.Select(e => e.Replace("\n", lineEnd)));
        }

        static string Event(string name, string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }

        // Feeds `stream` in chunks of `chunk` bytes; returns what the handlers heard, in order.
        static List<string> Read(string stream, int chunk, out ChatResponse done)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(stream);
            int at = 0;
            var heard = new List<string>();
            var handlers = new ChatStreamHandlers
            {
                OnStyle = s => heard.Add("style:" + s.Tone + "/" + s.Delivery + "/" + s.PersonalityOverlay + "/" + s.SituationalModifier),
                OnPiece = p => heard.Add("piece:" + p),
            };
            Func<byte[], int, int, Task<int>> source = (buffer, offset, count) =>
            {
                int n = Math.Min(Math.Min(count, chunk), bytes.Length - at);
                Array.Copy(bytes, at, buffer, offset, n);
                at += n;
                return Task.FromResult(n);
            };
            done = ChatStream.ReadAsync(source, handlers).GetAwaiter().GetResult();
            return heard;
        }

        static readonly string[] WholeTurn =
        {
            Event("style", Style),
            ": a comment line\n\n",
            Event("piece", "{\"text\":\"Aye, \"}"),
            Event("mood", "{\"unknown\":true}"),
            "event: piece\ndata: {\"text\":\n",
            "data: \"née \u00e9p\u00e9e\"}\n\n",
            Event("piece", "{\"text\":\"\\u2694 \\ud83d\\udde1\"}"),
            Event("done", "{\"response\":\"Aye, née épée ⚔ 🗡\"}"),
            Event("piece", "{\"text\":\"after the end\"}"),
        };

        [Test]
        public void EveryChunkingAndLineEndGivesTheSameEvents([Values(1, 2, 3, 7, 64, 100000)] int chunk, [Values("\n", "\r\n", "\r")] string lineEnd)
        {
            ChatResponse done;
            List<string> heard = Read(Stream(lineEnd, WholeTurn), chunk, out done);
            Assert.AreEqual(new[]
            {
                "style:gruff/slow/proud/tired",
                "piece:Aye, ",
                "piece:née épée",
                "piece:⚔ 🗡",
            }, heard.ToArray());
            Assert.AreEqual("Aye, née épée ⚔ 🗡", done.Response);
        }

        [Test]
        public void AStreamWithoutStyleOrWithOnlyUnknownEventsStillEnds()
        {
            ChatResponse done;
            List<string> heard = Read(Event("piece", "{\"text\":\"Hm.\"}") + Event("later", "{}") + Event("done", "{\"response\":\"Hm.\"}"), 5, out done);
            Assert.AreEqual(new[] { "piece:Hm." }, heard.ToArray());
            Assert.AreEqual("Hm.", done.Response);
        }

        [TestCase("no last event", null)]
        [TestCase("an event not ended by a blank line", null)]
        [TestCase("error event", "save_line")]
        [TestCase("shutdown event", "shutdown")]
        public void AStreamWithoutItsDoneEventIsAFailure(string what, string step)
        {
            string stream = Event("piece", "{\"text\":\"Aye\"}");
            if (what == "an event not ended by a blank line") stream += "event: done\ndata: {\"response\":\"Aye\"}\n";
            if (what == "error event") stream += Event("error", "{\"error\":\"save_line failed\",\"step\":\"save_line\"}");
            if (what == "shutdown event") stream += Event("error", "{\"error\":\"the service is stopping\",\"step\":\"shutdown\"}");
            ChatResponse done = null;
            var failure = Assert.Throws<NpcRecallException>(() => Read(stream, 3, out done));
            Assert.IsNull(done);
            Assert.AreEqual(step, failure.Step);
            Assert.AreEqual(200, failure.Status);
        }

        [TestCase("{\"text\":1}")]
        [TestCase("{\"txt\":\"Aye\"}")]
        [TestCase("not json")]
        public void APieceTheTypesDoNotMatchIsReported(string data)
        {
            ChatResponse done;
            Assert.Throws<FormatException>(() => Read(Event("piece", data) + Event("done", "{\"response\":\"Aye\"}"), 100, out done));
        }
    }
}
