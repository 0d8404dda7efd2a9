using System.Linq;
using System.Text.RegularExpressions;
using System.Threading.Tasks;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // Each route's answer, from the real service, read into the client's types.
    [TestFixture]
    public sealed class RouteAnswerTests
    {
        static readonly Regex Timestamp = new Regex(@"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$");

        NpcRecallClient client;

        [SetUp]
        public void MakeClient() { client = SharedService.Instance.Client(); }

        [Test]
        public async Task SavedLineIsReadBackThroughMemoriesAndPairs()
        {
            string player = Requests.Player("saver");
            SaveResponse saved = await client.SaveAsync(player, "brom", Requests.Save("My sword broke in the bog."));
            Assert.AreEqual("success", saved.Status);
            Assert.AreEqual("Memory saved successfully.", saved.Message);
            Assert.IsNotNull(saved.Metadata, "the stand-in's analysis parses");
            Assert.AreEqual("My sword broke in the bog.", saved.Doc.PageContent);
            Assert.AreEqual("player", saved.Doc.Metadata.Speaker);
            Assert.AreEqual(saved.Metadata.Emotion, saved.Doc.Metadata.Emotion);
            Assert.AreEqual(saved.Metadata.Importance, saved.Doc.Metadata.Importance);
            StringAssert.IsMatch(Timestamp.ToString(), saved.Doc.Metadata.Timestamp);

            MemoryPage page = await client.MemoriesAsync(player, "brom");
            Assert.AreEqual(player, page.PlayerId);
            Assert.AreEqual("brom", page.NpcId);
            Assert.AreEqual(player + "_brom", page.MemoryKey);
            Assert.AreEqual(1, page.Count);
            Assert.IsNull(page.NextCursor);
            Assert.AreEqual(0, page.Memories[0].Row);
            Assert.AreEqual("My sword broke in the bog.", page.Memories[0].PageContent);
            Assert.AreEqual(saved.Doc.Metadata.Timestamp, page.Memories[0].Metadata.Timestamp);
            Assert.AreEqual(saved.Doc.Metadata.Tags, page.Memories[0].Metadata.Tags);

            PairList pairs = await client.ListPairsAsync(query: player);
            Assert.AreEqual(1, pairs.Pairs.Count);
            Assert.IsNull(pairs.NextCursor);
            PairSummary pair = pairs.Pairs[0];
            Assert.AreEqual(player, pair.PlayerId);
            Assert.AreEqual("brom", pair.NpcId);
            Assert.AreEqual(1L, pair.Count);
            Assert.AreEqual(saved.Doc.Metadata.Timestamp, pair.NewestTimestamp);
            Assert.IsNull(pair.Error);
        }

        [Test]
        public async Task PagesFollowTheirCursors()
        {
            string player = Requests.Player("pager");
            for (int i = 0; i < 3; ++i) await client.SaveAsync(player, "brom", Requests.Save("line " + i));
            MemoryPage first = await client.MemoriesAsync(player, "brom", limit: 2);
            Assert.AreEqual(new[] { "line 2", "line 1" }, first.Memories.Select(m => m.PageContent).ToArray());
            Assert.IsNotNull(first.NextCursor);
            MemoryPage second = await client.MemoriesAsync(player, "brom", limit: 2, cursor: first.NextCursor);
            Assert.AreEqual(new[] { "line 0" }, second.Memories.Select(m => m.PageContent).ToArray());
            Assert.IsNull(second.NextCursor);
        }

        [Test]
        public async Task PromptChatAndTheirTracedTurns()
        {
            string player = Requests.Player("talker");
            await client.SaveAsync(player, "brom", Requests.Save("I lost my sword in the bog."));

            PromptResponse prompt = await client.PromptAsync(player, "brom", Requests.Chat("Can you make me a new sword?", save: false));
            Assert.AreEqual(new[] { "system", "user" }, prompt.ReactionPrompt.Select(m => m.Role).ToArray());
            StringAssert.Contains("Can you make me a new sword?", prompt.ReactionPrompt[1].Content);
            MessageContext context = prompt.Context;
            Assert.AreEqual(player, context.PlayerId);
            Assert.AreEqual("brom", context.NpcId);
            Assert.AreEqual("You are Brom, a gruff blacksmith.", context.SystemReactionPrompt);
            Assert.AreEqual("The forge, at dusk.", context.SceneContext);
            Assert.AreEqual("Can you make me a new sword?", context.Message);
            Assert.IsNull(context.Metadata, "not saved: no analysis of the line");
            Assert.IsNotNull(context.MemoryMetadata);
            Assert.IsNotNull(context.IntonationMetadata);
            Assert.IsNotEmpty(context.IntonationMetadata.Tone);
            Assert.AreEqual(new[] { "I lost my sword in the bog." }, context.MemoryDocs.Select(d => d.PageContent).ToArray());

            ChatResponse chat = await client.ChatAsync(player, "brom", Requests.Chat("Can you make me a new sword?"));
            StringAssert.Contains("Can you make me a new sword?", chat.Response);

            TurnList turns = await client.TurnsAsync(player, "brom");
            Assert.AreEqual(player, turns.PlayerId);
            Assert.Greater(turns.TracedTurnsPerPair, 0);
            Assert.AreEqual(2, turns.Count);
            Assert.AreEqual(new[] { "chat", "prompt" }, turns.Turns.Select(t => t.Route).ToArray());
            TurnSummary chatTurn = turns.Turns[0];
            Assert.AreEqual(chat.Response, chatTurn.Reply);
            Assert.AreEqual("npc", chatTurn.Responder);
            Assert.IsTrue(chatTurn.Save);
            Assert.IsTrue(chatTurn.Outcome.Ok);
            Assert.IsNull(turns.Turns[1].Reply);
            Assert.IsNull(turns.Turns[1].Responder);

            Turn turn = await client.TurnAsync(player, "brom", chatTurn.TurnId);
            Assert.AreEqual(chatTurn.TurnId, turn.TurnId);
            Assert.AreEqual("Can you make me a new sword?", turn.Request.Message);
            Assert.AreEqual("openai", turn.Request.ResponseLlmSource);
            Assert.AreEqual(1, turn.Recalled.Count);
            Assert.AreEqual(2, turn.ReplyPrompt.Count);
            Assert.AreEqual(chat.Response, turn.Reply);
            Assert.AreEqual(new[] { "Can you make me a new sword?", chat.Response }, turn.Stored.Select(d => d.PageContent).ToArray());
            Assert.IsTrue(turn.Calls.Any(c => c.Kind == "reply" && c.Ok));
            Assert.IsTrue(turn.Steps.Any(s => s.Name == "reply" && s.Ok));
            Assert.IsTrue(turn.Analyses.Any(a => a.Step == "speech_style" && a.Parsed != null && a.Parsed.ContainsKey("tone")));
            Assert.IsNull(turn.Outcome.FailedStep);
        }

        [Test]
        public async Task ErasingAPairAndAPlayer()
        {
            string player = Requests.Player("eraser");
            await client.SaveAsync(player, "brom", Requests.Save("one"));
            await client.SaveAsync(player, "brom", Requests.Save("two"));
            await client.SaveAsync(player, "mara", Requests.Save("three"));

            PairErasure pair = await client.ErasePairAsync(player, "brom");
            Assert.AreEqual(1, pair.Removed.Count);
            Assert.AreEqual(player + "_brom", pair.Removed[0].MemoryKey);
            Assert.AreEqual(2L, pair.Removed[0].Count);
            Assert.AreEqual(player, pair.Removed[0].Pairs.Single().PlayerId);
            Assert.AreEqual("brom", pair.Removed[0].Pairs.Single().NpcId);
            var gone = Assert.Throws<NpcRecallException>(() => client.MemoriesAsync(player, "brom").GetAwaiter().GetResult());
            Assert.AreEqual(404, gone.Status);

            PlayerErasure all = await client.ErasePlayerAsync(player);
            Assert.AreEqual(player, all.PlayerId);
            Assert.AreEqual(new[] { player + "_mara" }, all.Removed.Select(r => r.MemoryKey).ToArray());
            Assert.IsEmpty(all.Skipped);
        }

        [Test]
        public async Task AStoreSharedByTwoPairsIsSkippedThenErasedOnRequest()
        {
            // carol/x_smith and carol_x/smith have the same store key.
            string carol = Requests.Player("carol");
            await client.SaveAsync(carol, "x_smith", Requests.Save("mine"));
            await client.SaveAsync(carol + "_x", "smith", Requests.Save("theirs"));

            PlayerErasure kept = await client.ErasePlayerAsync(carol);
            Assert.IsEmpty(kept.Removed);
            SkippedStore skipped = kept.Skipped.Single();
            Assert.AreEqual(carol + "_x_smith", skipped.MemoryKey);
            Assert.AreEqual("shared", skipped.Reason);
            Assert.AreEqual(2, skipped.Pairs.Count);

            PlayerErasure erased = await client.ErasePlayerAsync(carol, includeShared: true);
            Assert.AreEqual(2L, erased.Removed.Single().Count);
        }

        [Test]
        public async Task HealthProbes()
        {
            HealthStatus health = await client.HealthzAsync();
            Assert.AreEqual("ok", health.Status);
            HealthStatus ready = await client.ReadyzAsync();
            Assert.AreEqual("ready", ready.Status);
            Assert.IsTrue(ready.IsReady);
            Assert.IsNull(ready.Reason);
        }

        [Test]
        public async Task NotReadyIsAnAnswerNotAFailure()
        {
            using (var service = new ServiceProcess(0))
            {
                // The store root becomes a file: nothing can be stored there.
                System.IO.Directory.Delete(service.StoreDir, true);
                System.IO.File.WriteAllText(service.StoreDir, "");
                HealthStatus ready = await service.Client().ReadyzAsync();
                Assert.AreEqual("not ready", ready.Status);
                Assert.IsFalse(ready.IsReady);
                StringAssert.Contains("vector_stores", ready.Reason);
                Assert.AreEqual("ok", (await service.Client().HealthzAsync()).Status);
            }
        }
    }
}
