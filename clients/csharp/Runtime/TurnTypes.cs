using System.Collections.Generic;
using F = NpcRecall.JsonFields;

// The answers of the turn routes: the turns the service keeps in memory per pair, as a list
// and one whole, member for member as the service's API document names them. Plain data.
namespace NpcRecall
{
    // How a turn ended: FailedStep and Error are null for a turn that was answered.
    public sealed class TurnOutcome
    {
        public bool Ok { get; set; }
        public string FailedStep { get; set; }
        public string Error { get; set; }

        internal static TurnOutcome Read(Dictionary<string, object> o)
        {
            return new TurnOutcome { Ok = F.Boolean(o, "ok"), FailedStep = F.StringOrNull(o, "failed_step"), Error = F.StringOrNull(o, "error") };
        }
    }

    // One kept turn in a list. Route is "prompt" or "chat"; Responder is null for a prompt turn,
    // Reply for a prompt turn and a turn that failed before it.
    public sealed class TurnSummary
    {
        public string TurnId { get; set; }
        public string Route { get; set; }
        public string PlayerId { get; set; }
        public string NpcId { get; set; }
        public string StartedAt { get; set; }
        public double DurationMs { get; set; }
        public string Speaker { get; set; }
        public string Message { get; set; }
        public string Responder { get; set; }
        public bool Save { get; set; }
        public string Reply { get; set; }
        public TurnOutcome Outcome { get; set; }

        internal static TurnSummary Read(Dictionary<string, object> o)
        {
            return new TurnSummary
            {
                TurnId = F.String(o, "turn_id"),
                Route = F.String(o, "route"),
                PlayerId = F.String(o, "player_id"),
                NpcId = F.String(o, "npc_id"),
                StartedAt = F.String(o, "started_at"),
                DurationMs = F.Number(o, "duration_ms"),
                Speaker = F.String(o, "speaker"),
                Message = F.String(o, "message"),
                Responder = F.StringOrNull(o, "responder"),
                Save = F.Boolean(o, "save"),
                Reply = F.StringOrNull(o, "reply"),
                Outcome = TurnOutcome.Read(F.Object(o, "outcome")),
            };
        }
    }

    // A page of one pair's kept turns, newest first. TracedTurnsPerPair is 0 when tracing is off.
    public sealed class TurnList
    {
        public string PlayerId { get; set; }
        public string NpcId { get; set; }
        public long TracedTurnsPerPair { get; set; }
        public long Count { get; set; }
        public List<TurnSummary> Turns { get; set; }
        public string NextCursor { get; set; }

        internal static TurnList Read(Dictionary<string, object> o)
        {
            return new TurnList
            {
                PlayerId = F.String(o, "player_id"),
                NpcId = F.String(o, "npc_id"),
                TracedTurnsPerPair = F.Integer(o, "traced_turns_per_pair"),
                Count = F.Integer(o, "count"),
                Turns = F.Records(o, "turns", TurnSummary.Read),
                NextCursor = F.StringOrNull(o, "next_cursor"),
            };
        }
    }

    // The request of a kept turn. The source names are kept as the request sent them (any JSON
    // value); Responder is null for a prompt turn.
    public sealed class TurnRequest
    {
        public string Speaker { get; set; }
        public string Message { get; set; }
        public string Responder { get; set; }
        public object InterpreterLlmSource { get; set; }
        public object ResponseLlmSource { get; set; }
        public bool Save { get; set; }

        internal static TurnRequest Read(Dictionary<string, object> o)
        {
            return new TurnRequest
            {
                Speaker = F.String(o, "speaker"),
                Message = F.String(o, "message"),
                Responder = F.StringOrNull(o, "responder"),
                InterpreterLlmSource = F.Any(o, "interpreter_llm_source"),
                ResponseLlmSource = F.Any(o, "response_llm_source"),
                Save = F.Boolean(o, "save"),
            };
        }
    }

    // A memory recalled by a turn, with its cosine similarity to the line.
    public sealed class RecalledMemory
    {
        public long Row { get; set; }
        public double Similarity { get; set; }
        public string PageContent { get; set; }
        public MemoryMetadata Metadata { get; set; }

        internal static RecalledMemory Read(Dictionary<string, object> o)
        {
            return new RecalledMemory
            {
                Row = F.Integer(o, "row"),
                Similarity = F.Number(o, "similarity"),
                PageContent = F.String(o, "page_content"),
                Metadata = MemoryMetadata.Read(F.Object(o, "metadata")),
            };
        }
    }

    // One analysis of a turn: Parsed is the record as JSON members, or null with RawAnswer and
    // ParseError when the model's answer did not parse.
    public sealed class TracedAnalysis
    {
        public string Step { get; set; }
        public Dictionary<string, object> Parsed { get; set; }
        public string RawAnswer { get; set; }
        public string ParseError { get; set; }

        internal static TracedAnalysis Read(Dictionary<string, object> o)
        {
            return new TracedAnalysis
            {
                Step = F.String(o, "step"),
                Parsed = F.ObjectOrNull(o, "parsed"),
                RawAnswer = F.StringOrNull(o, "raw_answer"),
                ParseError = F.StringOrNull(o, "parse_error"),
            };
        }
    }

    // One outbound model call of a turn; Kind is "embedding", "extraction" or "reply".
    public sealed class TracedCall
    {
        public string Step { get; set; }
        public string Kind { get; set; }
        public string Model { get; set; }
        public double StartMs { get; set; }
        public double DurationMs { get; set; }
        public long Retries { get; set; }
        public long PromptTokens { get; set; }
        public long CompletionTokens { get; set; }
        public bool Ok { get; set; }

        internal static TracedCall Read(Dictionary<string, object> o)
        {
            return new TracedCall
            {
                Step = F.String(o, "step"),
                Kind = F.String(o, "kind"),
                Model = F.String(o, "model"),
                StartMs = F.Number(o, "start_ms"),
                DurationMs = F.Number(o, "duration_ms"),
                Retries = F.Integer(o, "retries"),
                PromptTokens = F.Integer(o, "prompt_tokens"),
                CompletionTokens = F.Integer(o, "completion_tokens"),
                Ok = F.Boolean(o, "ok"),
            };
        }
    }

    // One step of a turn with its times from the turn's start.
    public sealed class TracedStep
    {
        public string Name { get; set; }
        public double StartMs { get; set; }
        public double DurationMs { get; set; }
        public bool Ok { get; set; }

        internal static TracedStep Read(Dictionary<string, object> o)
        {
            return new TracedStep
            {
                Name = F.String(o, "name"),
                StartMs = F.Number(o, "start_ms"),
                DurationMs = F.Number(o, "duration_ms"),
                Ok = F.Boolean(o, "ok"),
            };
        }
    }

    // One kept turn, whole. ReplyPrompt and Reply are null when the turn failed before them.
    public sealed class Turn
    {
        public string TurnId { get; set; }
        public string Route { get; set; }
        public string PlayerId { get; set; }
        public string NpcId { get; set; }
        public string StartedAt { get; set; }
        public double DurationMs { get; set; }
        public TurnRequest Request { get; set; }
        public List<RecalledMemory> Recalled { get; set; }
        public string MemoryText { get; set; }
        public List<TracedAnalysis> Analyses { get; set; }
        public List<PromptMessage> ReplyPrompt { get; set; }
        public string Reply { get; set; }
        public List<MemoryDoc> Stored { get; set; }
        public List<TracedCall> Calls { get; set; }
        public List<TracedStep> Steps { get; set; }
        public TurnOutcome Outcome { get; set; }

        internal static Turn Read(Dictionary<string, object> o)
        {
            return new Turn
            {
                TurnId = F.String(o, "turn_id"),
                Route = F.String(o, "route"),
                PlayerId = F.String(o, "player_id"),
                NpcId = F.String(o, "npc_id"),
                StartedAt = F.String(o, "started_at"),
                DurationMs = F.Number(o, "duration_ms"),
                Request = TurnRequest.Read(F.Object(o, "request")),
                Recalled = F.Records(o, "recalled", RecalledMemory.Read),
                MemoryText = F.String(o, "memory_text"),
                Analyses = F.Records(o, "analyses", TracedAnalysis.Read),
                ReplyPrompt = F.ListOrNull(o, "reply_prompt", item => PromptMessage.Read(F.AsObject(item, "a reply prompt message"))),
                Reply = F.StringOrNull(o, "reply"),
                Stored = F.Records(o, "stored", MemoryDoc.Read),
                Calls = F.Records(o, "calls", TracedCall.Read),
                Steps = F.Records(o, "steps", TracedStep.Read),
                Outcome = TurnOutcome.Read(F.Object(o, "outcome")),
            };
        }
    }
}
