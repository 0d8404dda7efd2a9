using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Net.Sockets;
using System.Runtime.CompilerServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

[assembly: InternalsVisibleTo("NpcRecall.Client.Tests")]

namespace NpcRecall
{
    // A client of one npc-recall service. It starts no thread: every call is awaited on the
    // caller's synchronisation context (Unity's main thread, Godot's), and its continuations and
    // stream callbacks run there. Thread-safe: calls may run at once from any thread, as long as
    // Headers is not changed meanwhile. Each call uses a connection of its own and closes it.
    public sealed class NpcRecallClient
    {
        public const int DefaultPort = 7777;

        const string JsonType = "application/json";
        const string FileType = "application/octet-stream";

        readonly string host;
        readonly int port;
        readonly string basePath;

        // Headers sent with every request, for a proxy in front of the service. A call throws
        // ArgumentException for a name or value with a line break.
        public IDictionary<string, string> Headers { get; private set; }

        public string Host { get { return host; } }
        public int Port { get { return port; } }

        // The service at http://127.0.0.1:7777.
        public NpcRecallClient() : this(DefaultPort) { }

        // The service at http://127.0.0.1:<port>, e.g. the port a game learnt at start-up.
        public NpcRecallClient(int port) : this("http://127.0.0.1:" + port.ToString(CultureInfo.InvariantCulture)) { }

        // The service at `baseUrl`, "http://host:port" with an optional path prefix. Throws
        // ArgumentException for anything else (https included: the service serves plain HTTP on
        // the game's own machine).
        public NpcRecallClient(string baseUrl)
        {
            Uri parsed;
            if (baseUrl == null || !Uri.TryCreate(baseUrl, UriKind.Absolute, out parsed) || parsed.Scheme != "http" ||
                !string.IsNullOrEmpty(parsed.Query) || !string.IsNullOrEmpty(parsed.Fragment))
                throw new ArgumentException("the base URL must be http://host:port with an optional path: " + baseUrl, "baseUrl");
            host = parsed.Host;
            port = parsed.Port;
            basePath = parsed.AbsolutePath.TrimEnd('/');
            Headers = new Dictionary<string, string>();
        }

        // Stores one line with its analysed metadata.
        public Task<SaveResponse> SaveAsync(string playerId, string npcId, SaveRequest request, CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("POST", Pair("/save/", playerId, npcId), Body(request == null ? null : request.ToJson()), SaveResponse.Read, false, cancellation);
        }

        // The reply prompt for one line, filled as chat fills it, without a reply.
        public Task<PromptResponse> PromptAsync(string playerId, string npcId, PromptRequest request, CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("POST", Pair("/prompt/", playerId, npcId), Body(request == null ? null : request.ToJson()), PromptResponse.Read, false, cancellation);
        }

        // One turn of dialogue: the NPC's whole reply.
        public Task<ChatResponse> ChatAsync(string playerId, string npcId, ChatRequest request, CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("POST", Pair("/chat/", playerId, npcId), Body(request == null ? null : request.ToJson()), ChatResponse.Read, false, cancellation);
        }

        // One turn of dialogue, the reply heard as it is written: `handlers` gets the speech
        // style, then each piece; the task ends with the whole reply, sent once it is stored.
        // A turn that fails (an error event, with its Step) or whose stream is cut off throws
        // NpcRecallException, never a partial reply. Cancelling closes the connection; the
        // service finishes and stores the turn all the same.
        public async Task<ChatResponse> ChatStreamAsync(string playerId, string npcId, ChatRequest request, ChatStreamHandlers handlers,
            CancellationToken cancellation = default(CancellationToken))
        {
            string target = Pair("/chat/", playerId, npcId) + "/stream";
            byte[] body = Body(request == null ? null : request.ToJson());
            using (var call = new Call(cancellation))
            {
                try
                {
                    HttpExchange exchange = await StartAsync(call, "POST", target, body, JsonType, "text/event-stream");
                    if (exchange.Status != 200) return Answer<ChatResponse>(exchange, await exchange.ReadBodyTextAsync(), ChatResponse.Read, false);
                    try
                    {
                        return await ChatStream.ReadAsync(exchange.ReadBodyAsync, handlers);
                    }
                    catch (FormatException e)
                    {
                        throw new NpcRecallException("an event of the streamed turn could not be read: " + e.Message, 200, null, null, null, e);
                    }
                    catch (Exception e) when (IsConnectionFailure(e) && !cancellation.IsCancellationRequested)
                    {
                        throw new NpcRecallException("the streamed turn was cut off before its last event: " + e.Message, 200, null, null, null, e);
                    }
                }
                catch (Exception e) when (!(e is NpcRecallException) && !(e is OperationCanceledException) && cancellation.IsCancellationRequested)
                {
                    throw new OperationCanceledException("the call was cancelled", e, cancellation);
                }
                catch (Exception e) when (IsConnectionFailure(e))
                {
                    throw new NpcRecallException("no answer from the service at " + host + ":" + port + ": " + e.Message, 0, null, null, null, e);
                }
            }
        }

        // A page of the pairs that have a store, by memory key; `query` keeps the pairs whose
        // player or NPC id contains it, ignoring ASCII case.
        public Task<PairList> ListPairsAsync(int? limit = null, string cursor = null, string query = null, CancellationToken cancellation = default(CancellationToken))
        {
            string target = "/api/pairs" + Query("limit", limit, "cursor", cursor, "q", query);
            return CallAsync("GET", target, null, PairList.Read, false, cancellation);
        }

        // A page of one pair's memories, newest first: those of its view, or with
        // MemoryBranches.All every stored memory, each marked InView. A pair without a store is 404.
        public Task<MemoryPage> MemoriesAsync(string playerId, string npcId, int? limit = null, string cursor = null,
            MemoryBranches branches = MemoryBranches.Current, CancellationToken cancellation = default(CancellationToken))
        {
            string target = Pair("/api/pairs/", playerId, npcId) + "/memories" +
                Query("limit", limit, "cursor", cursor, "branches", branches == MemoryBranches.All ? "all" : null);
            return CallAsync("GET", target, null, MemoryPage.Read, false, cancellation);
        }

        // A page of the turns the service keeps in memory for one pair, newest first.
        public Task<TurnList> TurnsAsync(string playerId, string npcId, int? limit = null, string cursor = null,
            CancellationToken cancellation = default(CancellationToken))
        {
            string target = Pair("/api/pairs/", playerId, npcId) + "/turns" + Query("limit", limit, "cursor", cursor, null, null);
            return CallAsync("GET", target, null, TurnList.Read, false, cancellation);
        }

        // One kept turn, whole.
        public Task<Turn> TurnAsync(string playerId, string npcId, string turnId, CancellationToken cancellation = default(CancellationToken))
        {
            string target = Pair("/api/pairs/", playerId, npcId) + "/turns/" + PathSegments.Encode(Required(turnId, "turnId"));
            return CallAsync("GET", target, null, Turn.Read, false, cancellation);
        }

        // Erases one pair and its memories. A store that other pairs share is erased only with
        // `includeShared`; without it the service answers 409.
        public Task<PairErasure> ErasePairAsync(string playerId, string npcId, bool includeShared = false,
            CancellationToken cancellation = default(CancellationToken))
        {
            string target = Pair("/api/pairs/", playerId, npcId) + (includeShared ? "?include_shared=true" : "");
            return CallAsync("DELETE", target, null, PairErasure.Read, false, cancellation);
        }

        // Erases every pair of one player; stores that may hold other players' memories are
        // listed as skipped unless `includeShared`.
        public Task<PlayerErasure> ErasePlayerAsync(string playerId, bool includeShared = false, CancellationToken cancellation = default(CancellationToken))
        {
            string target = PlayerPath(playerId) + (includeShared ? "?include_shared=true" : "");
            return CallAsync("DELETE", target, null, PlayerErasure.Read, false, cancellation);
        }

        // Records the checkpoint `name` (a save slot's id) of every pair of the player, replacing
        // one of that name. A name the service refuses is 400. Throws ArgumentException for
        // "prune", whose path is the prune route's.
        public Task<Checkpoint> RecordCheckpointAsync(string playerId, string name, CancellationToken cancellation = default(CancellationToken))
        {
            if (name == "prune") throw new ArgumentException("\"prune\" is not a checkpoint name", "name");
            return CallAsync("POST", CheckpointPath(playerId, name), new byte[0], Checkpoint.Read, false, cancellation);
        }

        // The player's checkpoints, by name.
        public Task<CheckpointList> ListCheckpointsAsync(string playerId, CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("GET", PlayerPath(playerId) + "/checkpoints", null, CheckpointList.Read, false, cancellation);
        }

        // Forgets a checkpoint; its memories stay stored. An unknown checkpoint is 404.
        public Task<ForgottenCheckpoint> ForgetCheckpointAsync(string playerId, string name, CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("DELETE", CheckpointPath(playerId, name), null, ForgottenCheckpoint.Read, false, cancellation);
        }

        // Returns every pair of the player to the checkpoint (on loading its save): from the
        // answer on they recall exactly what it held. Nothing is deleted. An unknown checkpoint
        // is 404.
        public Task<Checkpoint> RestoreCheckpointAsync(string playerId, string name, CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("POST", CheckpointPath(playerId, name) + "/restore", new byte[0], Checkpoint.Read, false, cancellation);
        }

        // Empties the player's memories that no checkpoint and no current view holds.
        public Task<PrunedMemories> PruneCheckpointsAsync(string playerId, CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("POST", PlayerPath(playerId) + "/checkpoints/prune", new byte[0], PrunedMemories.Read, false, cancellation);
        }

        // The player's file: everything the service holds of the player, for a cloud save.
        public Task<byte[]> ExportPlayerAsync(string playerId, CancellationToken cancellation = default(CancellationToken))
        {
            return ExchangeAsync("GET", PlayerPath(playerId) + "/export", null, null, FileType, async exchange =>
            {
                byte[] file = await exchange.ReadBodyBytesAsync();
                ThrowUnlessSuccess(exchange, Encoding.UTF8.GetString(file), false);
                return file;
            }, cancellation);
        }

        // Writes a player's file, as ExportPlayerAsync gave it, all or nothing. A damaged file,
        // another player's or one of another embedding model is 400; a player who has memories or
        // checkpoints here already is 409 (erase the player first).
        public Task<PlayerImport> ImportPlayerAsync(string playerId, byte[] file, CancellationToken cancellation = default(CancellationToken))
        {
            if (file == null) throw new ArgumentNullException("file");
            string target = PlayerPath(playerId) + "/import";
            return ExchangeAsync("POST", target, file, FileType, JsonType,
                async exchange => Answer(exchange, await exchange.ReadBodyTextAsync(), PlayerImport.Read, false), cancellation);
        }

        // Whether the process serves ("ok").
        public Task<HealthStatus> HealthzAsync(CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("GET", "/healthz", null, HealthStatus.Read, false, cancellation);
        }

        // Whether a memory can be stored now: "ready", or "not ready" with the reason (the 503
        // answer is returned, not thrown).
        public Task<HealthStatus> ReadyzAsync(CancellationToken cancellation = default(CancellationToken))
        {
            return CallAsync("GET", "/readyz", null, HealthStatus.Read, true, cancellation);
        }

        // Cancels a call by closing whatever connection it has opened so far, at once or as soon
        // as it opens one.
        sealed class Call : IDisposable
        {
            readonly object gate = new object();
            readonly CancellationTokenRegistration registration;
            readonly List<IDisposable> opened = new List<IDisposable>();
            bool closed;

            public readonly CancellationToken Cancellation;

            public Call(CancellationToken cancellation)
            {
                cancellation.ThrowIfCancellationRequested();
                Cancellation = cancellation;
                registration = cancellation.Register(Close);
            }

            public void Opened(IDisposable resource)
            {
                bool closeNow;
                lock (gate)
                {
                    opened.Add(resource);
                    closeNow = closed;
                }
                if (closeNow) resource.Dispose();
            }

            void Close()
            {
                List<IDisposable> toClose;
                lock (gate)
                {
                    closed = true;
                    toClose = new List<IDisposable>(opened);
                }
                foreach (var resource in toClose) resource.Dispose();
            }

            public void Dispose()
            {
                registration.Dispose();
                Close();
            }
        }

        Task<T> CallAsync<T>(string method, string target, byte[] body, Func<Dictionary<string, object>, T> read, bool answeredWhenUnavailable,
            CancellationToken cancellation)
        {
            return ExchangeAsync(method, target, body, JsonType, JsonType,
                async exchange => Answer(exchange, await exchange.ReadBodyTextAsync(), read, answeredWhenUnavailable), cancellation);
        }

        // One exchange whose answer `answer` reads whole.
        async Task<T> ExchangeAsync<T>(string method, string target, byte[] body, string bodyType, string accept, Func<HttpExchange, Task<T>> answer,
            CancellationToken cancellation)
        {
            using (var call = new Call(cancellation))
            {
                try
                {
                    HttpExchange exchange = await StartAsync(call, method, target, body, bodyType, accept);
                    return await answer(exchange);
                }
                catch (Exception e) when (!(e is NpcRecallException) && !(e is OperationCanceledException) && cancellation.IsCancellationRequested)
                {
                    throw new OperationCanceledException("the call was cancelled", e, cancellation);
                }
                catch (Exception e) when (IsConnectionFailure(e))
                {
                    throw new NpcRecallException("no whole answer from the service at " + host + ":" + port + ": " + e.Message, 0, null, null, null, e);
                }
            }
        }

        Task<HttpExchange> StartAsync(Call call, string method, string target, byte[] body, string bodyType, string accept)
        {
            var headers = new List<KeyValuePair<string, string>>(Headers);
            headers.Add(new KeyValuePair<string, string>("Accept", accept));
            return HttpExchange.StartAsync(host, port, method, basePath + target, headers, body, bodyType, call.Opened);
        }

        static T Answer<T>(HttpExchange exchange, string text, Func<Dictionary<string, object>, T> read, bool answeredWhenUnavailable)
        {
            ThrowUnlessSuccess(exchange, text, answeredWhenUnavailable);
            try
            {
                return read(JsonFields.AsObject(Json.Parse(text), "the answer"));
            }
            catch (FormatException e)
            {
                throw new NpcRecallException("the service's answer could not be read: " + e.Message, exchange.Status, text, null, null, e);
            }
        }

        // Throws the service's refusal or failure, `text` being its body.
        static void ThrowUnlessSuccess(HttpExchange exchange, string text, bool answeredWhenUnavailable)
        {
            bool success = exchange.Status >= 200 && exchange.Status < 300;
            if (!success && !(answeredWhenUnavailable && exchange.Status == 503))
            {
                string reason;
                exchange.Headers.TryGetValue("x-error-reason", out reason);
                var failure = new NpcRecallException("the service answered " + exchange.Status, exchange.Status, text, reason, null, null);
                if (failure.Error != null)
                    failure = new NpcRecallException("the service answered " + exchange.Status + ": " + failure.Error, exchange.Status, text, reason, null, null);
                throw failure;
            }
        }

        static bool IsConnectionFailure(Exception e)
        {
            return e is IOException || e is SocketException || e is ObjectDisposedException;
        }

        static byte[] Body(Dictionary<string, object> members)
        {
            if (members == null) throw new ArgumentNullException("request");
            return Encoding.UTF8.GetBytes(Json.Write(members));
        }

        static string Required(string id, string name)
        {
            if (string.IsNullOrEmpty(id)) throw new ArgumentException("an id must not be empty", name);
            return id;
        }

        static string PlayerPath(string playerId)
        {
            return "/api/players/" + PathSegments.Encode(Required(playerId, "playerId"));
        }

        static string CheckpointPath(string playerId, string name)
        {
            if (string.IsNullOrEmpty(name)) throw new ArgumentException("a checkpoint name must not be empty", "name");
            return PlayerPath(playerId) + "/checkpoints/" + PathSegments.Encode(name);
        }

        static string Pair(string prefix, string playerId, string npcId)
        {
            return prefix + PathSegments.Encode(Required(playerId, "playerId")) + "/" + PathSegments.Encode(Required(npcId, "npcId"));
        }

        static string Query(string name1, int? value1, string name2, string value2, string name3, string value3)
        {
            var query = new StringBuilder();
            if (value1.HasValue) query.Append('&').Append(name1).Append('=').Append(value1.Value.ToString(CultureInfo.InvariantCulture));
            if (value2 != null) query.Append('&').Append(name2).Append('=').Append(PathSegments.Encode(value2));
            if (value3 != null) query.Append('&').Append(name3).Append('=').Append(PathSegments.Encode(value3));
            if (query.Length == 0) return "";
            query[0] = '?';
            return query.ToString();
        }
    }
}
