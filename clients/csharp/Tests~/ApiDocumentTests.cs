using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // The client's types against the service's API document (docs/openapi.json): each type has
    // a property for every member of its schema and none besides, and each request writes
    // exactly its schema's members.
    [TestFixture]
    public sealed class ApiDocumentTests
    {
        static Dictionary<string, object> document;

        static Dictionary<string, object> Document
        {
            get
            {
                if (document == null)
                {
                    string path = Path.Combine(Environment.GetEnvironmentVariable("NPC_RECALL_PACKAGE_DIR"), "..", "..", "docs", "openapi.json");
                    document = (Dictionary<string, object>)Json.Parse(File.ReadAllText(path));
                }
                return document;
            }
        }

        static Dictionary<string, object> Schema(string name)
        {
            var components = (Dictionary<string, object>)((Dictionary<string, object>)Document["components"])["schemas"];
            return (Dictionary<string, object>)components[name];
        }

        // The schema of an operation's answer with `status`, written inline in the document.
        static Dictionary<string, object> AnswerSchema(string path, string status)
        {
            var operation = (Dictionary<string, object>)((Dictionary<string, object>)((Dictionary<string, object>)Document["paths"])[path])["get"];
            var answer = (Dictionary<string, object>)((Dictionary<string, object>)operation["responses"])[status];
            var content = (Dictionary<string, object>)((Dictionary<string, object>)answer["content"])["application/json"];
            return (Dictionary<string, object>)content["schema"];
        }

        static string[] Members(Dictionary<string, object> schema)
        {
            return ((Dictionary<string, object>)schema["properties"]).Keys.OrderBy(k => k, StringComparer.Ordinal).ToArray();
        }

        static string Snake(string pascal)
        {
            var name = new StringBuilder();
            foreach (char c in pascal)
            {
                if (char.IsUpper(c) && name.Length > 0) name.Append('_');
                name.Append(char.ToLowerInvariant(c));
            }
            return name.ToString();
        }

        static string[] Properties(Type type)
        {
            return type.GetProperties().Where(p => p.CanWrite).Select(p => Snake(p.Name)).OrderBy(k => k, StringComparer.Ordinal).ToArray();
        }

        [TestCase(typeof(SourceNames), "SourceNames")]
        [TestCase(typeof(SaveRequest), "SaveRequest")]
        [TestCase(typeof(PromptRequest), "PromptRequest")]
        [TestCase(typeof(ChatRequest), "ChatRequest")]
        [TestCase(typeof(MemoryMetadata), "MemoryMetadata")]
        [TestCase(typeof(MemoryDoc), "MemoryDoc")]
        [TestCase(typeof(VectorMetadata), "VectorMetadata")]
        [TestCase(typeof(MemoryInsights), "MemoryInsights")]
        [TestCase(typeof(SpeechStyle), "NPCSpeechStyle")]
        [TestCase(typeof(PromptMessage), "PromptMessage")]
        [TestCase(typeof(MessageContext), "MessageContext")]
        [TestCase(typeof(SaveResponse), "SaveResponse")]
        [TestCase(typeof(PromptResponse), "PromptResponse")]
        [TestCase(typeof(ChatResponse), "ChatResponse")]
        [TestCase(typeof(StreamPiece), "StreamPiece")]
        [TestCase(typeof(StreamError), "StreamError")]
        [TestCase(typeof(PairSummary), "PairSummary")]
        [TestCase(typeof(PairList), "PairList")]
        [TestCase(typeof(StoredMemory), "StoredMemory")]
        [TestCase(typeof(MemoryPage), "MemoryPage")]
        [TestCase(typeof(PairIds), "PairIds")]
        [TestCase(typeof(ErasedStore), "ErasedStore")]
        [TestCase(typeof(SkippedStore), "SkippedStore")]
        [TestCase(typeof(PairErasure), "PairErasure")]
        [TestCase(typeof(PlayerErasure), "PlayerErasure")]
        [TestCase(typeof(TracedStep), "TracedStep")]
        [TestCase(typeof(TracedCall), "TracedCall")]
        [TestCase(typeof(TracedAnalysis), "TracedAnalysis")]
        [TestCase(typeof(RecalledMemory), "RecalledMemory")]
        [TestCase(typeof(TurnOutcome), "TurnOutcome")]
        [TestCase(typeof(TurnSummary), "TurnSummary")]
        [TestCase(typeof(TurnList), "TurnList")]
        [TestCase(typeof(Turn), "Turn")]
        [TestCase(typeof(Checkpoint), "Checkpoint")]
        [TestCase(typeof(CheckpointList), "CheckpointList")]
        [TestCase(typeof(ForgottenCheckpoint), "ForgottenCheckpoint")]
        [TestCase(typeof(PrunedMemories), "Pruned")]
        [TestCase(typeof(PlayerImport), "PlayerImport")]
        public void TypeHasItsSchemasMembers(Type type, string schema)
        {
            Assert.AreEqual(Members(Schema(schema)), Properties(type));
        }

        [Test]
        public void InlineSchemasToo()
        {
            Assert.AreEqual(Members((Dictionary<string, object>)((Dictionary<string, object>)Schema("Turn")["properties"])["request"]), Properties(typeof(TurnRequest)));
            var health = new HashSet<string>(Members(AnswerSchema("/healthz", "200")));
            health.UnionWith(Members(AnswerSchema("/readyz", "200")));
            health.UnionWith(Members(AnswerSchema("/readyz", "503")));
            Assert.AreEqual(health.OrderBy(k => k, StringComparer.Ordinal).ToArray(), Properties(typeof(HealthStatus)));
        }

        [Test]
        public void RequestsWriteExactlyTheirSchemasMembers()
        {
            var requests = new Dictionary<string, Dictionary<string, object>>
            {
                { "SaveRequest", Requests.Save("x").ToJson() },
                { "PromptRequest", ((PromptRequest)Requests.Chat("x")).ToJsonAsPrompt() },
                { "ChatRequest", Requests.Chat("x").ToJson() },
                { "SourceNames", new SourceNames().ToJson() },
            };
            foreach (var request in requests)
                Assert.AreEqual(Members(Schema(request.Key)), request.Value.Keys.OrderBy(k => k, StringComparer.Ordinal).ToArray(), request.Key);
        }
    }

    static class PromptRequestWriting
    {
        // What a PromptRequest that is not a ChatRequest writes.
        public static Dictionary<string, object> ToJsonAsPrompt(this PromptRequest request)
        {
            var prompt = new PromptRequest
            {
                SystemReactionPrompt = request.SystemReactionPrompt, SceneContext = request.SceneContext,
                Speaker = request.Speaker, Message = request.Message, Save = request.Save, Metadata = request.Metadata,
            };
            return prompt.ToJson();
        }
    }
}
