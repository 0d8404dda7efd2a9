using System.Collections.Generic;
using F = NpcRecall.JsonFields;

// The answers of the routes that make a player's memory follow the game's saves (checkpoints,
// the player's file), member for member as the service's API document names them. Plain data.
namespace NpcRecall
{
    // One checkpoint of a player: when it was recorded (to the microsecond, as the service
    // writes times), the pairs it kept and the memories in their kept views.
    public sealed class Checkpoint
    {
        public string Name { get; set; }
        public string CreatedAt { get; set; }
        public long Pairs { get; set; }
        public long Memories { get; set; }

        internal static Checkpoint Read(Dictionary<string, object> o)
        {
            return new Checkpoint
            {
                Name = F.String(o, "name"),
                CreatedAt = F.String(o, "created_at"),
                Pairs = F.Integer(o, "pairs"),
                Memories = F.Integer(o, "memories"),
            };
        }
    }

    // A player's checkpoints, by name.
    public sealed class CheckpointList
    {
        public string PlayerId { get; set; }
        public List<Checkpoint> Checkpoints { get; set; }

        internal static CheckpointList Read(Dictionary<string, object> o)
        {
            return new CheckpointList { PlayerId = F.String(o, "player_id"), Checkpoints = F.Records(o, "checkpoints", Checkpoint.Read) };
        }
    }

    // The name of the checkpoint forgotten.
    public sealed class ForgottenCheckpoint
    {
        public string Forgotten { get; set; }

        internal static ForgottenCheckpoint Read(Dictionary<string, object> o)
        {
            return new ForgottenCheckpoint { Forgotten = F.String(o, "forgotten") };
        }
    }

    // The memories a prune emptied now, and how many pairs they were in.
    public sealed class PrunedMemories
    {
        public long Memories { get; set; }
        public long Pairs { get; set; }

        internal static PrunedMemories Read(Dictionary<string, object> o)
        {
            return new PrunedMemories { Memories = F.Integer(o, "memories"), Pairs = F.Integer(o, "pairs") };
        }
    }

    // What an import wrote: the pairs, the memories (those pruning left) and the checkpoints.
    public sealed class PlayerImport
    {
        public string PlayerId { get; set; }
        public long Pairs { get; set; }
        public long Memories { get; set; }
        public long Checkpoints { get; set; }

        internal static PlayerImport Read(Dictionary<string, object> o)
        {
            return new PlayerImport
            {
                PlayerId = F.String(o, "player_id"),
                Pairs = F.Integer(o, "pairs"),
                Memories = F.Integer(o, "memories"),
                Checkpoints = F.Integer(o, "checkpoints"),
            };
        }
    }
}
