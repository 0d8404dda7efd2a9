using System.Collections.Generic;
using F = NpcRecall.JsonFields;

// The answers of the read routes a tool uses (pairs, memories), of erasure and of the health
// probes, member for member as the service's API document names them. Plain data.
namespace NpcRecall
{
    // A pair as its store records it. Count is null and Error says why when the store cannot be
    // read; NewestTimestamp is null when the pair has no memory.
    public sealed class PairSummary
    {
        public string PlayerId { get; set; }
        public string NpcId { get; set; }
        public string MemoryKey { get; set; }
        public long? Count { get; set; }
        public string NewestTimestamp { get; set; }
        public string Error { get; set; }

        internal static PairSummary Read(Dictionary<string, object> o)
        {
            return new PairSummary
            {
                PlayerId = F.String(o, "player_id"),
                NpcId = F.String(o, "npc_id"),
                MemoryKey = F.String(o, "memory_key"),
                Count = F.IntegerOrNull(o, "count"),
                NewestTimestamp = F.StringOrNull(o, "newest_timestamp"),
                Error = F.OptionalString(o, "error"),
            };
        }
    }

    // A page of pairs; NextCursor is null on the last page.
    public sealed class PairList
    {
        public List<PairSummary> Pairs { get; set; }
        public string NextCursor { get; set; }

        internal static PairList Read(Dictionary<string, object> o)
        {
            return new PairList { Pairs = F.Records(o, "pairs", PairSummary.Read), NextCursor = F.StringOrNull(o, "next_cursor") };
        }
    }

    // Which memories a page of memories lists: those of the pair's view (what it recalls now),
    // or every stored one, those of branches a return to a checkpoint abandoned too.
    public enum MemoryBranches { Current, All }

    // A memory with its place in the pair's store (from 0, in the order stored). InView is null
    // but on a page of MemoryBranches.All, where false marks a memory of another branch.
    public sealed class StoredMemory
    {
        public long Row { get; set; }
        public string PageContent { get; set; }
        public MemoryMetadata Metadata { get; set; }
        public bool? InView { get; set; }

        internal static StoredMemory Read(Dictionary<string, object> o)
        {
            return new StoredMemory
            {
                Row = F.Integer(o, "row"),
                PageContent = F.String(o, "page_content"),
                Metadata = MemoryMetadata.Read(F.Object(o, "metadata")),
                InView = F.OptionalBoolean(o, "in_view"),
            };
        }
    }

    // A page of one pair's memories, newest first; NextCursor is null on the last page. Count
    // is the memories in the pair's View (its rows as ranges "begin-end", end excluded, or an
    // open "begin-"; "0-" until the player returns to a checkpoint), Stored those on every branch.
    public sealed class MemoryPage
    {
        public string PlayerId { get; set; }
        public string NpcId { get; set; }
        public string MemoryKey { get; set; }
        public long Count { get; set; }
        public string View { get; set; }
        public long Stored { get; set; }
        public List<StoredMemory> Memories { get; set; }
        public string NextCursor { get; set; }

        internal static MemoryPage Read(Dictionary<string, object> o)
        {
            return new MemoryPage
            {
                PlayerId = F.String(o, "player_id"),
                NpcId = F.String(o, "npc_id"),
                MemoryKey = F.String(o, "memory_key"),
                Count = F.Integer(o, "count"),
                View = F.String(o, "view"),
                Stored = F.Integer(o, "stored"),
                Memories = F.Records(o, "memories", StoredMemory.Read),
                NextCursor = F.StringOrNull(o, "next_cursor"),
            };
        }
    }

    // A player and an NPC.
    public sealed class PairIds
    {
        public string PlayerId { get; set; }
        public string NpcId { get; set; }

        internal static PairIds Read(Dictionary<string, object> o)
        {
            return new PairIds { PlayerId = F.String(o, "player_id"), NpcId = F.String(o, "npc_id") };
        }
    }

    // One store removed. Count is null when the store could not be read (it is removed anyway).
    public sealed class ErasedStore
    {
        public string MemoryKey { get; set; }
        public long? Count { get; set; }
        public List<PairIds> Pairs { get; set; }

        internal static ErasedStore Read(Dictionary<string, object> o)
        {
            return new ErasedStore
            {
                MemoryKey = F.String(o, "memory_key"),
                Count = F.IntegerOrNull(o, "count"),
                Pairs = F.Records(o, "pairs", PairIds.Read),
            };
        }
    }

    // A store left in place because other players' memories may be in it; Reason is "shared"
    // or "ambiguous".
    public sealed class SkippedStore
    {
        public string MemoryKey { get; set; }
        public string Reason { get; set; }
        public List<PairIds> Pairs { get; set; }

        internal static SkippedStore Read(Dictionary<string, object> o)
        {
            return new SkippedStore
            {
                MemoryKey = F.String(o, "memory_key"),
                Reason = F.String(o, "reason"),
                Pairs = F.Records(o, "pairs", PairIds.Read),
            };
        }
    }

    // The answer of erasing one pair: the one store removed.
    public sealed class PairErasure
    {
        public List<ErasedStore> Removed { get; set; }

        internal static PairErasure Read(Dictionary<string, object> o)
        {
            return new PairErasure { Removed = F.Records(o, "removed", ErasedStore.Read) };
        }
    }

    // The answer of erasing a player: what was removed and what was left.
    public sealed class PlayerErasure
    {
        public string PlayerId { get; set; }
        public List<ErasedStore> Removed { get; set; }
        public List<SkippedStore> Skipped { get; set; }

        internal static PlayerErasure Read(Dictionary<string, object> o)
        {
            return new PlayerErasure
            {
                PlayerId = F.String(o, "player_id"),
                Removed = F.Records(o, "removed", ErasedStore.Read),
                Skipped = F.Records(o, "skipped", SkippedStore.Read),
            };
        }
    }

    // The answer of /healthz ("ok") or /readyz ("ready", or "not ready" with Reason).
    public sealed class HealthStatus
    {
        public string Status { get; set; }
        public string Reason { get; set; }

        public bool IsReady { get { return Status == "ok" || Status == "ready"; } }

        internal static HealthStatus Read(Dictionary<string, object> o)
        {
            return new HealthStatus { Status = F.String(o, "status"), Reason = F.OptionalString(o, "reason") };
        }
    }
}
