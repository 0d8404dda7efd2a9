using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // The streamed turn through the client against the real service: pieces as they are
    // written, the turn's end or its failure, a stream cut off, and cancellation.
    [TestFixture]
    public sealed class ChatStreamTests
    {
        [Test]
        public async Task PiecesArriveBeforeTheReplyEnds()
        {
            NpcRecallClient client = SharedService.Instance.Client();
            var clock = Stopwatch.StartNew();
            var events = new List<string>();
            var pieceTimes = new List<double>();
            var pieces = new List<string>();
            var handlers = new ChatStreamHandlers
            {
                OnStyle = style => { events.Add("style"); Assert.IsNotNull(style.Tone); },
                OnPiece = text => { events.Add("piece"); pieces.Add(text); pieceTimes.Add(clock.Elapsed.TotalMilliseconds); },
            };
            ChatResponse done = await client.ChatStreamAsync(Requests.Player("streamer"), "brom", Requests.Chat(Requests.LongLine(12)), handlers);
            double doneAt = clock.Elapsed.TotalMilliseconds;

            Assert.Greater(pieces.Count, 5);
            Assert.IsTrue(pieces.All(p => p.Length > 0));
            Assert.AreEqual(done.Response, string.Concat(pieces), "the pieces joined are the reply");
            // The stand-in writes a piece every 40 ms: the first must come long before the end.
            Assert.Less(pieceTimes[0], doneAt - (pieces.Count - 2) * SharedService.PieceMs * 0.5,
                "first piece at " + pieceTimes[0] + " ms, done at " + doneAt + " ms");
            // A style event, when the service sends one, comes once and before every piece.
            Assert.LessOrEqual(events.Count(e => e == "style"), 1);
            if (events.Contains("style")) Assert.AreEqual("style", events[0]);
        }

        [Test]
        public async Task AFailedStepEndsTheStreamAsAnErrorWithItsStep()
        {
            // The reply is asked of an Ollama model whose server is not there.
            NpcRecallClient client = SharedService.Instance.Client();
            string player = Requests.Player("unanswered");
            var pieces = new List<string>();
            var failure = Assert.Throws<NpcRecallException>(() => client.ChatStreamAsync(player, "brom",
                Requests.Chat("Hello there", responseSource: LlmSource.Llama), new ChatStreamHandlers { OnPiece = pieces.Add }).GetAwaiter().GetResult());
            Assert.AreEqual("reply", failure.Step);
            Assert.AreEqual(200, failure.Status);
            StringAssert.Contains("reply failed", failure.Message);
            Assert.IsEmpty(pieces);
            MemoryPage page = await client.MemoriesAsync(player, "brom");
            Assert.AreEqual(new[] { "Hello there" }, page.Memories.Select(m => m.PageContent).ToArray(), "the line stays stored");
        }

        [Test]
        public void AStreamCutOffIsAFailureNeverAReply()
        {
            using (var service = new ServiceProcess(300))
            {
                NpcRecallClient client = service.Client();
                int pieces = 0;
                var handlers = new ChatStreamHandlers
                {
                    OnPiece = _ => { if (++pieces == 1) ThreadPool.QueueUserWorkItem(__ => service.Signal("KILL")); },
                };
                ChatResponse reply = null;
                var failure = Assert.Throws<NpcRecallException>(() =>
                    reply = client.ChatStreamAsync("cut", "brom", Requests.Chat(Requests.LongLine(20)), handlers).GetAwaiter().GetResult());
                Assert.IsNull(reply);
                Assert.GreaterOrEqual(pieces, 1);
                Assert.Less(pieces, 10, "the turn was cut before its reply was written");
                Assert.AreEqual(200, failure.Status);
                Assert.IsNull(failure.Step, "no error event came");
            }
        }

        [Test]
        public void AServiceStoppedMidStreamEndsItAsAFailureOfTheStop()
        {
            // The reply takes longer than the service's 5 s of grace at its stop: the stream must
            // end with the error event of the step "shutdown", never with a part of the reply as done.
            using (var service = new ServiceProcess(300))
            {
                NpcRecallClient client = service.Client();
                var pieces = new List<string>();
                var handlers = new ChatStreamHandlers
                {
                    OnPiece = text => { pieces.Add(text); if (pieces.Count == 1) ThreadPool.QueueUserWorkItem(__ => service.Signal("TERM")); },
                };
                ChatResponse reply = null;
                var failure = Assert.Throws<NpcRecallException>(() =>
                    reply = client.ChatStreamAsync("stopped", "brom", Requests.Chat(Requests.LongLine(30)), handlers).GetAwaiter().GetResult());
                Assert.IsNull(reply);
                Assert.AreEqual(200, failure.Status);
                Assert.AreEqual("shutdown", failure.Step);
                Assert.Greater(pieces.Count, 1, "pieces went on during the grace");
            }
        }

        [Test]
        public async Task CancellingMidStreamClosesTheConnectionAndTheTurnIsStoredAnyway()
        {
            ServiceProcess service = SharedService.Instance;
            NpcRecallClient client = service.Client();
            string player = Requests.Player("canceller");
            var cancel = new CancellationTokenSource();
            int pieces = 0, openWhileStreaming = -1;
            var clock = new Stopwatch();
            var handlers = new ChatStreamHandlers
            {
                OnPiece = _ =>
                {
                    if (++pieces != 2) return;
                    openWhileStreaming = OpenConnectionsTo(service.Port);
                    clock.Restart();
                    cancel.Cancel();
                },
            };
            Assert.Throws(Is.InstanceOf<OperationCanceledException>(), () =>
                client.ChatStreamAsync(player, "brom", Requests.Chat(Requests.LongLine(30)), handlers, cancel.Token).GetAwaiter().GetResult());
            // The reply has eight pieces to go, 320 ms: the call ends well before.
            Assert.Less(clock.ElapsedMilliseconds, 5 * SharedService.PieceMs, "the call ends at once, not with the reply");
            Assert.AreEqual(2, pieces, "no piece is delivered after cancelling");
            Assert.AreEqual(1, openWhileStreaming);
            Assert.AreEqual(0, OpenConnectionsTo(service.Port), "the client closed its connection");

            // The service finishes the turn: both lines are stored.
            long stored = 0;
            for (int i = 0; i < 100 && stored < 2; ++i)
            {
                await Task.Delay(50);
                stored = (await client.MemoriesAsync(player, "brom")).Count;
            }
            Assert.AreEqual(2, stored);
        }

        [Test]
        public void ACancelledTokenSendsNothing()
        {
            NpcRecallClient client = SharedService.Instance.Client();
            Assert.Throws(Is.InstanceOf<OperationCanceledException>(), () =>
                client.SaveAsync("never", "sent", Requests.Save("x"), new CancellationToken(true)).GetAwaiter().GetResult());
            var failure = Assert.Throws<NpcRecallException>(() => client.MemoriesAsync("never", "sent").GetAwaiter().GetResult());
            Assert.AreEqual(404, failure.Status);
        }

        [Test]
        public void CallbacksAndContinuationsRunOnTheCallersContext()
        {
            NpcRecallClient client = SharedService.Instance.Client();
            var context = new SingleThreadContext();
            var threads = new List<int>();
            ChatResponse done = null;
            context.Run(async () =>
            {
                var handlers = new ChatStreamHandlers { OnPiece = _ => threads.Add(Thread.CurrentThread.ManagedThreadId) };
                done = await client.ChatStreamAsync(Requests.Player("unity"), "brom", Requests.Chat("Hello there"), handlers);
                threads.Add(Thread.CurrentThread.ManagedThreadId);
                await client.HealthzAsync();
                threads.Add(Thread.CurrentThread.ManagedThreadId);
            });
            Assert.IsNotNull(done);
            Assert.Greater(threads.Count, 3);
            Assert.IsTrue(threads.All(id => id == context.ThreadId), "every callback and continuation on the context's one thread");
        }

        // The loopback connections whose far end is `port`, as the kernel lists them (the tests
        // run in a network namespace of their own).
        static int OpenConnectionsTo(int port)
        {
            string far = ":" + port.ToString("X4", CultureInfo.InvariantCulture);
            int open = 0;
            foreach (string table in new[] { "/proc/net/tcp", "/proc/net/tcp6" })
            {
                if (!File.Exists(table)) continue;
                foreach (string line in File.ReadAllLines(table).Skip(1))
                {
                    string[] fields = line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
                    if (fields.Length > 3 && fields[2].EndsWith(far, StringComparison.Ordinal) && fields[3] == "01") ++open;
                }
            }
            return open;
        }

        // A synchronisation context with one thread, as a game engine's main loop is.
        sealed class SingleThreadContext : SynchronizationContext
        {
            readonly BlockingCollection<KeyValuePair<SendOrPostCallback, object>> queue = new BlockingCollection<KeyValuePair<SendOrPostCallback, object>>();
            public int ThreadId { get; private set; }

            public override void Post(SendOrPostCallback callback, object state)
            {
                queue.Add(new KeyValuePair<SendOrPostCallback, object>(callback, state));
            }

            public void Run(Func<Task> work)
            {
                var previous = Current;
                ThreadId = Thread.CurrentThread.ManagedThreadId;
                SetSynchronizationContext(this);
                try
                {
                    Task task = work();
                    task.ContinueWith(_ => queue.CompleteAdding(), TaskScheduler.Default);
                    foreach (var item in queue.GetConsumingEnumerable()) item.Key(item.Value);
                    task.GetAwaiter().GetResult();
                }
                finally
                {
                    SetSynchronizationContext(previous);
                }
            }
        }
    }
}
