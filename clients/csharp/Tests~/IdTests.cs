using System.IO;
using System.Linq;
using System.Threading.Tasks;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // Ids reach the service as single path segments, whatever characters they hold: the pair
    // the service reports, and the store directory it made, carry the ids unchanged.
    [TestFixture]
    public sealed class IdTests
    {
        [TestCase("a b", "c d")]
        [TestCase("..", "..")]
        [TestCase(".", "x")]
        [TestCase("Zoë", "Ærøskøbing")]
        [TestCase("鍛冶屋", "Škoda")]
        [TestCase("100%", "%41")]
        [TestCase("q?x=1&y", "hash#tag")]
        [TestCase("plus+sign", "semi;colon")]
        public async Task IdsReachTheirOwnPair(string player, string npc)
        {
            NpcRecallClient client = SharedService.Instance.Client();
            string line = "a line for " + player + " and " + npc;
            await client.SaveAsync(player, npc, Requests.Save(line));

            MemoryPage page = await client.MemoriesAsync(player, npc);
            Assert.AreEqual(player, page.PlayerId);
            Assert.AreEqual(npc, page.NpcId);
            Assert.AreEqual(player + "_" + npc, page.MemoryKey);
            Assert.Contains(line, page.Memories.Select(m => m.PageContent).ToList());
            Assert.IsTrue(Directory.Exists(Path.Combine(SharedService.Instance.StoreDir, player + "_" + npc)),
                "the store directory is named by the ids as given");

            PairErasure erased = await client.ErasePairAsync(player, npc);
            Assert.AreEqual(player + "_" + npc, erased.Removed.Single().MemoryKey);
        }

        [Test]
        public void AnIdWithASlashIsRefusedNotSplit()
        {
            NpcRecallClient client = SharedService.Instance.Client();
            var failure = Assert.Throws<NpcRecallException>(() => client.ErasePairAsync("a/b", "c").GetAwaiter().GetResult());
            Assert.AreEqual(400, failure.Status);
        }
    }
}
