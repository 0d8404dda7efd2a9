using System;
using System.Linq;
using System.Threading.Tasks;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // A player's memory following the game's saves: checkpoints recorded and returned to, and
    // the player's file exported from one service and imported into another.
    [TestFixture]
    public sealed class SaveTests
    {
        NpcRecallClient client;

        [SetUp]
        public void MakeClient() { client = SharedService.Instance.Client(); }

        static NpcRecallException Failure(Func<Task> call)
        {
            return Assert.Throws<NpcRecallException>(() => call().GetAwaiter().GetResult());
        }

        static string[] Lines(MemoryPage page) { return page.Memories.Select(m => m.PageContent).ToArray(); }

        async Task SaveLines(string player, params string[] lines)
        {
            foreach (string line in lines) await client.SaveAsync(player, "brom", Requests.Save(line));
        }

        [Test]
        public async Task LoadingASaveReturnsTheMemoryPageToItsCheckpoint()
        {
            string player = Requests.Player("saving");
            await SaveLines(player, "line 0", "line 1");
            Checkpoint a = await client.RecordCheckpointAsync(player, "slot.a");
            Assert.AreEqual("slot.a", a.Name);
            Assert.AreEqual(1, a.Pairs);
            Assert.AreEqual(2, a.Memories);
            StringAssert.IsMatch(@"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}$", a.CreatedAt);
            await SaveLines(player, "line 2", "line 3");
            Assert.AreEqual(4, (await client.RecordCheckpointAsync(player, "slot-b")).Memories);
            MemoryPage before = await client.MemoriesAsync(player, "brom");
            Assert.AreEqual("0-", before.View);
            Assert.IsNull(before.Memories[0].InView, "in_view comes with every branch only");

            Checkpoint restored = await client.RestoreCheckpointAsync(player, "slot.a");
            Assert.AreEqual(a.CreatedAt, restored.CreatedAt);
            MemoryPage loaded = await client.MemoriesAsync(player, "brom");
            Assert.AreEqual(2, loaded.Count);
            Assert.AreEqual(4, loaded.Stored);
            Assert.AreNotEqual("0-", loaded.View);
            Assert.AreEqual(new[] { "line 1", "line 0" }, Lines(loaded));
            MemoryPage every = await client.MemoriesAsync(player, "brom", branches: MemoryBranches.All);
            Assert.AreEqual(new[] { "line 3", "line 2", "line 1", "line 0" }, Lines(every));
            Assert.AreEqual(new bool?[] { false, false, true, true }, every.Memories.Select(m => m.InView).ToArray());

            // A line said after loading starts a new branch; returning to B leaves it out.
            await SaveLines(player, "line 4");
            Assert.AreEqual(new[] { "line 4", "line 1", "line 0" }, Lines(await client.MemoriesAsync(player, "brom")));
            await client.RestoreCheckpointAsync(player, "slot-b");
            MemoryPage back = await client.MemoriesAsync(player, "brom");
            Assert.AreEqual(new[] { "line 3", "line 2", "line 1", "line 0" }, Lines(back));
            Assert.AreEqual(5, back.Stored);

            CheckpointList list = await client.ListCheckpointsAsync(player);
            Assert.AreEqual(player, list.PlayerId);
            Assert.AreEqual(new[] { "slot-b", "slot.a" }.OrderBy(n => n, StringComparer.Ordinal).ToArray(),
                list.Checkpoints.Select(c => c.Name).ToArray());

            Assert.AreEqual("slot.a", (await client.ForgetCheckpointAsync(player, "slot.a")).Forgotten);
            // Line 4 was on the branch only the forgotten checkpoint's return began: nothing reaches it.
            PrunedMemories pruned = await client.PruneCheckpointsAsync(player);
            Assert.AreEqual(1, pruned.Memories);
            Assert.AreEqual(1, pruned.Pairs);
            Assert.AreEqual(new[] { "line 3", "line 2", "line 1", "line 0" }, Lines(await client.MemoriesAsync(player, "brom")));
        }

        [TestCase("restore", "slot-9", 404, "no checkpoint \"slot-9\" for the player")]
        [TestCase("forget", "slot-9", 404, "no checkpoint \"slot-9\" for the player")]
        [TestCase("record", ".hidden", 400, "checkpoint names are")]
        [TestCase("record", "slot 1", 400, "checkpoint names are")]
        [TestCase("restore", "a/b", 400, "checkpoint names are")]
        [TestCase("record", "sixty-five-characters-are-one-more-than-the-rule-lets-a-name-have", 400, "checkpoint names are")]
        public void CheckpointsTheServiceRefuse(string action, string name, int status, string errorContains)
        {
            string player = Requests.Player("refused");
            client.SaveAsync(player, "brom", Requests.Save("hello")).GetAwaiter().GetResult();
            Func<Task> call;
            if (action == "record") call = () => client.RecordCheckpointAsync(player, name);
            else if (action == "forget") call = () => client.ForgetCheckpointAsync(player, name);
            else call = () => client.RestoreCheckpointAsync(player, name);
            NpcRecallException failure = Failure(call);
            Assert.AreEqual(status, failure.Status, failure.Message);
            StringAssert.Contains(errorContains, failure.Error);
        }

        [Test]
        public void RecordingPruneIsRefusedBeforeItReachesThePruneRoute()
        {
            Assert.Throws<ArgumentException>(() => client.RecordCheckpointAsync(Requests.Player("pruner"), "prune"));
            Assert.Throws<ArgumentException>(() => client.RestoreCheckpointAsync(Requests.Player("pruner"), ""));
        }

        [Test]
        public async Task AnExportedPlayerImportsIntoAnotherServiceWhole()
        {
            string player = Requests.Player("traveller");
            await SaveLines(player, "line 0", "line 1");
            await client.RecordCheckpointAsync(player, "slot-1");
            await SaveLines(player, "line 2");
            await client.RestoreCheckpointAsync(player, "slot-1");
            await SaveLines(player, "line 3");
            MemoryPage original = await client.MemoriesAsync(player, "brom", branches: MemoryBranches.All);
            byte[] file = await client.ExportPlayerAsync(player);

            using (var fresh = new ServiceProcess(SharedService.PieceMs))
            {
                NpcRecallClient elsewhere = fresh.Client();
                // A damaged file writes nothing: the whole file imports afterwards.
                byte[] damaged = (byte[])file.Clone();
                damaged[damaged.Length / 2] ^= 0x40;
                NpcRecallException refused = Failure(() => elsewhere.ImportPlayerAsync(player, damaged));
                Assert.AreEqual(400, refused.Status, refused.Message);
                StringAssert.Contains("damaged", refused.Error);
                Assert.AreEqual(400, Failure(() => elsewhere.ImportPlayerAsync(player, file.Take(file.Length - 1).ToArray())).Status);
                Assert.AreEqual(400, Failure(() => elsewhere.ImportPlayerAsync(player, new byte[] { 0x7b, 0x7d })).Status);
                Assert.AreEqual(400, Failure(() => elsewhere.ImportPlayerAsync(player + "x", file)).Status, "another player's file");

                PlayerImport imported = await elsewhere.ImportPlayerAsync(player, file);
                Assert.AreEqual(player, imported.PlayerId);
                Assert.AreEqual(1, imported.Pairs);
                Assert.AreEqual(4, imported.Memories);
                Assert.AreEqual(1, imported.Checkpoints);

                MemoryPage copy = await elsewhere.MemoriesAsync(player, "brom", branches: MemoryBranches.All);
                Assert.AreEqual(original.Count, copy.Count);
                Assert.AreEqual(original.Stored, copy.Stored);
                Assert.AreEqual(original.View, copy.View);
                Assert.AreEqual(Lines(original), Lines(copy));
                Assert.AreEqual(original.Memories.Select(m => m.InView).ToArray(), copy.Memories.Select(m => m.InView).ToArray());
                Assert.AreEqual(original.Memories.Select(m => m.Metadata.Timestamp).ToArray(), copy.Memories.Select(m => m.Metadata.Timestamp).ToArray());
                Assert.AreEqual(new[] { "slot-1" }, (await elsewhere.ListCheckpointsAsync(player)).Checkpoints.Select(c => c.Name).ToArray());
                Assert.AreEqual(file, await elsewhere.ExportPlayerAsync(player), "the file comes back out byte for byte");

                NpcRecallException twice = Failure(() => elsewhere.ImportPlayerAsync(player, file));
                Assert.AreEqual(409, twice.Status, twice.Message);
            }
        }
    }
}
