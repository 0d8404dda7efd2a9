#pragma once
// A fake OpenAI and Ollama server for tests and offline runs: HTTP/1.1 on 127.0.0.1, scripted
// per endpoint, recording every request, answering deterministically by default.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json.hpp"

namespace npc::testing {

// One request as the server read it. Header names are lower-case; repeated headers are
// joined with ", ".
struct RecordedRequest {
  std::string method{};
  std::string target{};
  std::map<std::string, std::string> headers{};
  std::string body{};

  // Returns the body parsed as JSON; throws nlohmann's parse_error when it is not JSON.
  Json json() const;
};

// One scripted answer. `delay` is waited in addition to the server's delay. With
// `close_without_answer` the server drops the connection instead of answering; a client that
// sent the request on a reused keep-alive connection may then send it once more by itself.
//
// A streamed answer has `parts` instead of a body: they go out in chunked transfer encoding,
// one chunk each, the first when the answer is due and each next one the server's piece
// interval later. A whole answer with `pieces` above 1 is a text a model would have written
// in that many pieces: it goes out `pieces` - 1 piece intervals later, when its last piece
// would have.
struct FakeReply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // Content-Type defaults to application/json
  std::chrono::milliseconds delay{0};
  bool close_without_answer = false;
  std::vector<std::string> parts{};
  std::size_t pieces = 0;
};

// The fake server. Thread-safe: every member may be called from any thread while it serves.
// An acceptor thread and one thread per connection serve keep-alive connections until the
// destructor, which closes every connection, cuts every delay short and joins all threads.
//
// Endpoints: POST /v1/chat/completions, POST /v1/embeddings, POST /api/generate; anything
// else is answered 404. Default answers:
// - embeddings: embed_text() of each input (a string or an array of strings);
// - chat in JSON mode (response_format.type "json_object"): a JSON object with the fields of
//   the record whose field names the system message mentions ("summary": MemoryInsights,
//   "tone": NPCSpeechStyle, "emotion": VectorMetadata, tried in this order; all eleven fields
//   when none is mentioned), its texts derived from the user message (importance is always 3;
//   emotion and tone come from a few telling words; type is "question" when the text holds '?');
// - chat otherwise: a reply to the last user message (fake_reply_text);
// - Ollama generate: "response" a reply to the prompt, made the same way.
// A reply's text is written in pieces, one per word with the spaces after it. A chat request
// with "stream": true is answered with server-sent events (chat_stream_answer), and an Ollama
// request whose "stream" is true or absent with JSON lines (ollama_stream_answer); a whole
// reply takes the piece interval for each piece after its first all the same.
// A body that is not the JSON an endpoint expects is answered 400.
// What every reply of the stand-in starts with, so a reader (and a test) tells it from a model's.
inline constexpr std::string_view FAKE_REPLY_PREFIX = "(stand-in reply) ";

// The stand-in's reply to a prompt: where the prompt holds the reply prompt's
// "Current Player Message: " label, the player's line after it quoted back
// ((stand-in reply) You said: "Hello there!"); otherwise the prompt's last eight words.
std::string fake_reply_text(std::string_view prompt);

class FakeLlmServer {
 public:
  using Handler = std::function<std::optional<FakeReply>(const RecordedRequest&)>;

  // Listens on 127.0.0.1:`port` (0: an ephemeral port). Every answer goes out `delay` after
  // its request arrived (or once made, when making it took longer); `embedding_dimension` is the length of the default embeddings. Throws
  // boost::system::system_error when the port cannot be bound, std::invalid_argument for a
  // dimension below 1.
  explicit FakeLlmServer(unsigned short port = 0, std::chrono::milliseconds delay = std::chrono::milliseconds{0},
                         int embedding_dimension = 64);
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  unsigned short port() const;
  std::string openai_base_url() const;  // "http://127.0.0.1:<port>/v1"
  std::string ollama_host() const;      // "http://127.0.0.1:<port>"

  // Scripting: the handler of an endpoint sees each request first; std::nullopt falls back to
  // the default answer. Handlers run on connection threads, possibly several at once; one that
  // throws makes the server answer 500.
  void on_chat(Handler handler);        // POST /v1/chat/completions
  void on_embeddings(Handler handler);  // POST /v1/embeddings
  void on_ollama(Handler handler);      // POST /api/generate
  void set_delay(std::chrono::milliseconds delay);
  // The time between the pieces of a reply (0 by default).
  void set_piece_interval(std::chrono::milliseconds interval);
  // Whether arriving requests are kept for requests() (on by default). The stand-in program
  // turns it off so that a long run does not keep every body in memory.
  void set_recording(bool enabled);

  // Every request received, in arrival order (recorded before it is answered).
  std::vector<RecordedRequest> requests() const;
  // The requests whose target, or whose path without the query, equals `target`.
  std::vector<RecordedRequest> requests_to(std::string_view target) const;
  // Returns true once `count` requests have arrived, false when `timeout` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // A complete chat.completion body whose first choice's message has `content` (null when nullopt).
  static FakeReply chat_answer(std::optional<std::string> content);
  // A streamed chat completion writing `content` in `pieces` (one per word, when empty): a
  // text/event-stream of "data: <chunk>" events, each followed by a blank line, where each
  // chunk is a chat.completion.chunk: the first with delta {"role": "assistant", "content": ""},
  // then one per piece with delta {"content": piece}, then one with an empty delta and
  // "finish_reason": "stop"; with `include_usage` a chunk with empty "choices" and a "usage"
  // object (and "usage": null on the others); then "data: [DONE]".
  static FakeReply chat_stream_answer(const std::string& content, bool include_usage = true,
                                      std::vector<std::string> pieces = {});
  // A streamed Ollama generation writing `text` (one piece per word): application/x-ndjson,
  // one object per line, {"model", "created_at", "response": piece, "done": false} per piece,
  // then one with "response": "", "done": true, "done_reason": "stop", the durations,
  // "prompt_eval_count" and "eval_count".
  static FakeReply ollama_stream_answer(const std::string& text, const std::string& model = "fake-model");
  // The pieces a reply's text is written in: each word with the spaces after it.
  static std::vector<std::string> pieces_of(std::string_view text);
  // An OpenAI error object {"error": {"message", "type", "param", "code"}} with `status`.
  static FakeReply error_answer(int status, std::string type = "server_error");
  // The deterministic embedding: a bag of lower-cased words (runs of letters, digits and
  // non-ASCII bytes) hashed into `dimension` buckets, L2-normalised, so texts that share words
  // are near; a text without words maps to the fixed vector with every item 1/sqrt(dimension).
  // Throws std::invalid_argument for a dimension below 1.
  static std::vector<float> embed_text(std::string_view text, int dimension);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace npc::testing
