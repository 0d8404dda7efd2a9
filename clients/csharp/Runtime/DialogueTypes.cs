using System.Collections.Generic;
using F = NpcRecall.JsonFields;

// The dialogue routes' requests and answers, member for member as the service's API document
// names them. Plain data: not thread-safe to change while another thread reads.
namespace NpcRecall
{
    // The model source names the service knows, compared exactly.
    public static class LlmSource
    {
        public const string Mistral = "mistral";  // dolphin-mixtral on the Ollama server
        public const string Llama = "llama";      // llama3 on the Ollama server
        public const string OpenAI = "openai";    // gpt-4o
    }

    // The two model sources of a request: the one that analyses lines and the one that writes
    // the reply. A name the service does not know fails the request with 500.
    public sealed class SourceNames
    {
        public string InterpreterLlmSource { get; set; }
        public string ResponseLlmSource { get; set; }

        public SourceNames() : this(LlmSource.OpenAI, LlmSource.OpenAI) { }

        public SourceNames(string interpreterLlmSource, string responseLlmSource)
        {
            InterpreterLlmSource = interpreterLlmSource;
            ResponseLlmSource = responseLlmSource;
        }

        internal Dictionary<string, object> ToJson()
        {
            return new Dictionary<string, object>
            {
                { "interpreter_llm_source", InterpreterLlmSource },
                { "response_llm_source", ResponseLlmSource },
            };
        }
    }

    // POST /save: store one line with its analysed metadata.
    public sealed class SaveRequest
    {
        public string Speaker { get; set; }
        public string Message { get; set; }
        public SourceNames Metadata { get; set; } = new SourceNames();

        internal Dictionary<string, object> ToJson()
        {
            return new Dictionary<string, object>
            {
                { "speaker", Speaker },
                { "message", Message },
                { "metadata", (Metadata ?? new SourceNames()).ToJson() },
            };
        }
    }

    // POST /prompt: the reply prompt filled for one line, without a reply. The system prompt and
    // the scene are usually strings; any value Json.Write takes is sent as it is.
    public class PromptRequest
    {
        public object SystemReactionPrompt { get; set; }
        public object SceneContext { get; set; }
        public string Speaker { get; set; }
        public string Message { get; set; }
        public bool Save { get; set; }
        public SourceNames Metadata { get; set; } = new SourceNames();

        internal virtual Dictionary<string, object> ToJson()
        {
            return new Dictionary<string, object>
            {
                { "system_reaction_prompt", SystemReactionPrompt },
                { "scene_context", SceneContext },
                { "speaker", Speaker },
                { "message", Message },
                { "save", Save },
                { "metadata", (Metadata ?? new SourceNames()).ToJson() },
            };
        }
    }

    // POST /chat and its streamed form: one turn of dialogue. `Responder` is who the reply is
    // stored under.
    public sealed class ChatRequest : PromptRequest
    {
        public string Responder { get; set; }

        internal override Dictionary<string, object> ToJson()
        {
            var members = base.ToJson();
            members["responder"] = Responder;
            return members;
        }
    }

    // A stored memory's six metadata members. Timestamp is the service machine's local time,
    // YYYY-MM-DDTHH:MM:SS[.ffffff], without a zone.
    public sealed class MemoryMetadata
    {
        public string Speaker { get; set; }
        public string Timestamp { get; set; }
        public string Emotion { get; set; }
        public long Importance { get; set; }
        public string Type { get; set; }
        public string Tags { get; set; }

        internal static MemoryMetadata Read(Dictionary<string, object> o)
        {
            return new MemoryMetadata
            {
                Speaker = F.String(o, "speaker"),
                Timestamp = F.String(o, "timestamp"),
                Emotion = F.String(o, "emotion"),
                Importance = F.Integer(o, "importance"),
                Type = F.String(o, "type"),
                Tags = F.String(o, "tags"),
            };
        }
    }

    // One memory: the line that was said and its metadata.
    public sealed class MemoryDoc
    {
        public string PageContent { get; set; }
        public MemoryMetadata Metadata { get; set; }

        internal static MemoryDoc Read(Dictionary<string, object> o)
        {
            return new MemoryDoc
            {
                PageContent = F.String(o, "page_content"),
                Metadata = MemoryMetadata.Read(F.Object(o, "metadata")),
            };
        }
    }

    // The analysis of one line.
    public sealed class VectorMetadata
    {
        public string Emotion { get; set; }
        public long Importance { get; set; }
        public string Type { get; set; }
        public string Tags { get; set; }

        internal static VectorMetadata Read(Dictionary<string, object> o)
        {
            return new VectorMetadata
            {
                Emotion = F.String(o, "emotion"),
                Importance = F.Integer(o, "importance"),
                Type = F.String(o, "type"),
                Tags = F.String(o, "tags"),
            };
        }
    }

    // What the NPC remembers and concludes from the memories recalled.
    public sealed class MemoryInsights
    {
        public string Summary { get; set; }
        public List<string> Facts { get; set; }
        public List<string> Interpretations { get; set; }

        internal static MemoryInsights Read(Dictionary<string, object> o)
        {
            return new MemoryInsights
            {
                Summary = F.String(o, "summary"),
                Facts = F.List(o, "facts", F.Text),
                Interpretations = F.List(o, "interpretations", F.Text),
            };
        }
    }

    // How the NPC will speak in its reply (the API document's NPCSpeechStyle); the streamed turn
    // sends it before the first piece, for a game to pick an animation or a voice.
    public sealed class SpeechStyle
    {
        public string Tone { get; set; }
        public string Delivery { get; set; }
        public string PersonalityOverlay { get; set; }
        public string SituationalModifier { get; set; }

        internal static SpeechStyle Read(Dictionary<string, object> o)
        {
            return new SpeechStyle
            {
                Tone = F.String(o, "tone"),
                Delivery = F.String(o, "delivery"),
                PersonalityOverlay = F.String(o, "personality_overlay"),
                SituationalModifier = F.String(o, "situational_modifier"),
            };
        }
    }

    // One message of the reply prompt; Role is "system" or "user".
    public sealed class PromptMessage
    {
        public string Role { get; set; }
        public string Content { get; set; }

        internal static PromptMessage Read(Dictionary<string, object> o)
        {
            return new PromptMessage { Role = F.String(o, "role"), Content = F.String(o, "content") };
        }
    }

    // Everything the reply prompt was filled from. Each analysis is null when the model's answer
    // did not parse (the service sends {}); Metadata is null too when the line was not saved.
    public sealed class MessageContext
    {
        public string PlayerId { get; set; }
        public string NpcId { get; set; }
        public object SystemReactionPrompt { get; set; }
        public object SceneContext { get; set; }
        public string Message { get; set; }
        public VectorMetadata Metadata { get; set; }
        public MemoryInsights MemoryMetadata { get; set; }
        public SpeechStyle IntonationMetadata { get; set; }
        public List<MemoryDoc> MemoryDocs { get; set; }

        internal static MessageContext Read(Dictionary<string, object> o)
        {
            var metadata = F.ObjectOrNull(o, "metadata");
            return new MessageContext
            {
                PlayerId = F.String(o, "player_id"),
                NpcId = F.String(o, "npc_id"),
                SystemReactionPrompt = F.Any(o, "system_reaction_prompt"),
                SceneContext = F.Any(o, "scene_context"),
                Message = F.String(o, "message"),
                Metadata = metadata == null || metadata.Count == 0 ? null : VectorMetadata.Read(metadata),
                MemoryMetadata = F.RecordOrEmpty(o, "memory_metadata", MemoryInsights.Read),
                IntonationMetadata = F.RecordOrEmpty(o, "intonation_metadata", SpeechStyle.Read),
                MemoryDocs = F.Records(o, "memory_docs", MemoryDoc.Read),
            };
        }
    }

    // The answer of /save. Metadata is the analysis as the model gave it (null when it did not
    // parse); Doc is the memory as stored, defaults filled in.
    public sealed class SaveResponse
    {
        public string Status { get; set; }
        public string Message { get; set; }
        public VectorMetadata Metadata { get; set; }
        public MemoryDoc Doc { get; set; }

        internal static SaveResponse Read(Dictionary<string, object> o)
        {
            return new SaveResponse
            {
                Status = F.String(o, "status"),
                Message = F.String(o, "message"),
                Metadata = F.RecordOrEmpty(o, "metadata", VectorMetadata.Read),
                Doc = MemoryDoc.Read(F.Object(o, "doc")),
            };
        }
    }

    // The answer of /prompt: the system message, then the user message, and their context.
    public sealed class PromptResponse
    {
        public List<PromptMessage> ReactionPrompt { get; set; }
        public MessageContext Context { get; set; }

        internal static PromptResponse Read(Dictionary<string, object> o)
        {
            return new PromptResponse
            {
                ReactionPrompt = F.Records(o, "reaction_prompt", PromptMessage.Read),
                Context = MessageContext.Read(F.Object(o, "context")),
            };
        }
    }

    // The answer of /chat, and the streamed turn's last event.
    public sealed class ChatResponse
    {
        public string Response { get; set; }

        internal static ChatResponse Read(Dictionary<string, object> o)
        {
            return new ChatResponse { Response = F.String(o, "response") };
        }
    }

    // The streamed turn's `piece` event: the next piece of the reply.
    public sealed class StreamPiece
    {
        public string Text { get; set; }

        internal static StreamPiece Read(Dictionary<string, object> o)
        {
            return new StreamPiece { Text = F.String(o, "text") };
        }
    }

    // The streamed turn's `error` event: the step that failed ("context", "save_line", "reply",
    // "reply_metadata", "save_reply", or "shutdown" when the service stopped mid-turn).
    public sealed class StreamError
    {
        public string Error { get; set; }
        public string Step { get; set; }

        internal static StreamError Read(Dictionary<string, object> o)
        {
            return new StreamError { Error = F.String(o, "error"), Step = F.String(o, "step") };
        }
    }
}
