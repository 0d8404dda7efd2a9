#pragma once
// Client of the OpenAI API (Chat Completions and Embeddings) over HTTP, with the retries of
// the official OpenAI SDKs, and the embedding function the pair stores share.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clients/models/call_metrics.hpp"
#include "clients/models/embedding.hpp"
#include "clients/models/streamed_answer.hpp"
#include "clients/http/http_transport.hpp"
#include "text/json.hpp"

namespace npc {

class ModelCallMeter;

// A call to the OpenAI API gave no usable answer. The message names the endpoint and the
// HTTP status and, at most, the "type" and "code" of OpenAI's error object; it never holds
// the API key nor the answer's body (OpenAI echoes part of a wrong key in its error text).
class OpenAIError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// How failed calls are retried: up to `max_retries` further attempts after the first, waiting
// `initial_delay` doubled per retry, capped at `max_delay`, each wait shortened by up to 25%
// at random. A retry-after-ms or Retry-After hint of more than 0 and at most 60 s replaces
// the computed wait.
struct RetryPolicy {
  int max_retries = 2;
  std::chrono::milliseconds initial_delay{500};
  std::chrono::milliseconds max_delay{8000};
};

// Returns the API key in OPENAI_API_KEY. Throws std::runtime_error "OPENAI_API_KEY is not set"
// when the variable is unset or empty.
std::string openai_api_key_from_env();

// Returns the API root: OPENAI_BASE_URL when set and not empty, else "https://api.openai.com/v1";
// trailing '/' characters removed.
std::string openai_base_url_from_env();

// The embedding model of every pair store.
inline constexpr const char* EMBEDDING_MODEL = "text-embedding-3-small";

// Returns the wait before retry number `retry_index` (0 for the first retry) under `policy`.
// `retry_after_ms` and `retry_after` are the failed answer's hints (absent after a transport
// failure); the first of them that parses (a number of milliseconds; a number of seconds or an
// HTTP-date, read against `now`) is used when it is more than 0 and at most 60 s. Otherwise the
// wait is min(initial_delay * 2^retry_index, max_delay) * (1 - 0.25 * jitter), `jitter` in [0, 1).
std::chrono::milliseconds openai_retry_delay(const RetryPolicy& policy, int retry_index,
                                             const std::optional<std::string>& retry_after_ms,
                                             const std::optional<std::string>& retry_after, double jitter,
                                             std::chrono::system_clock::time_point now);

// Client of the OpenAI API; safe to share between threads, with any number of concurrent calls.
// Each call is one exchange (10 s to connect, 600 s per attempt), repeated after connection
// failures, time-outs and the statuses 408, 409, 429 and 5xx as RetryPolicy says; other
// statuses fail at once. Every call is a coroutine (async_*) that runs its exchanges on
// AsyncHttp and waits out its back-off on an asio timer, never blocking a thread. It builds the
// request and reads the answer (some 30 KB of JSON for an embedding) on the awaiting
// coroutine's own thread: the service awaits them on its pipeline threads, not on the serving
// thread. Each call also has a blocking form, which runs the coroutine to its end on the
// calling thread (blocking_wait), back-off included. The client must outlive the coroutines
// it made.
class OpenAIClient {
 public:
  // `base_url` is the API root without a trailing '/'; `call_kind` labels the client's calls in
  // the metrics (CALL_EXTRACTION, CALL_REPLY or CALL_EMBEDDING of call_metrics.hpp). Throws
  // std::invalid_argument when `api_key` holds a control character (it would break the
  // Authorization header).
  explicit OpenAIClient(std::string api_key, std::string base_url = openai_base_url_from_env(),
                        RetryPolicy retry = {}, std::string call_kind = "extraction");

  // A 2xx answer: its body as received and parsed; an embeddings answer is read straight into
  // its vector instead, and `body` stays null.
  struct Response {
    std::string raw_body;
    Json body;
    std::vector<float> embedding;
  };

  // POSTs `request`, serialised with its members in order, to {base}/chat/completions, and
  // completes on the awaiting coroutine's executor with the first 2xx answer. Throws
  // OpenAIError there when no 2xx answer came after the retries, when a status that is not
  // retried came, when the 2xx body is not JSON, or when `request` holds text that is not
  // valid UTF-8.
  // A `sink` receives the call's record when it ends.
  boost::asio::awaitable<Response> async_create_chat_completion(Json request, ModelCallSink* sink = nullptr) const;

  // The text a streamed chat completion brought, with the tokens its usage chunk counted.
  struct StreamedChat {
    std::optional<std::string> content;  // absent when no chunk held text
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
  };

  // As async_create_chat_completion with "stream": true and "stream_options":
  // {"include_usage": true} set in `request`: reads the server-sent events of the answer as
  // they arrive, hands each text piece of the first choice's delta to `on_piece` (on the
  // awaiting coroutine's executor, which must be a strand; see consume_streamed), and completes
  // with the whole text once "data: [DONE]" came. Attempts are retried as for
  // async_create_chat_completion until the stream has begun; a stream that breaks off, ends
  // without [DONE], or brings an event holding an "error" object throws OpenAIError.
  // A `sink` receives the call's record when it ends.
  boost::asio::awaitable<StreamedChat> async_stream_chat_completion(Json request, ReplyPieceHandler on_piece,
                                                                    ModelCallSink* sink = nullptr) const;

  // POSTs {"model": model, "input": text} to {base}/embeddings and completes on the awaiting
  // coroutine's executor with data[0].embedding. Throws OpenAIError there as
  // async_create_chat_completion does, and when that member is missing or is not a non-empty
  // array of numbers. A `sink` receives the call's record when it ends.
  boost::asio::awaitable<std::vector<float>> async_create_embedding(std::string model, std::string text,
                                                                    ModelCallSink* sink = nullptr) const;

  // As async_create_chat_completion, blocking the calling thread until the call ends.
  Response create_chat_completion(const Json& request) const;

  // As async_create_embedding, blocking the calling thread until the call ends.
  std::vector<float> create_embedding(const std::string& model, std::string_view text) const;

  const std::string& base_url() const { return base_url_; }

 private:
  // What one attempt brought: the answer, or the transport failure's text when none came.
  struct Attempt {
    std::optional<HttpResult> result{};
    std::string failure{};
  };

  // The POST of `request` to {base}`path`. Throws OpenAIError when `request` holds text that
  // is not valid UTF-8.
  HttpPost request_for(const char* path, const Json& request) const;
  // Judges attempt number `attempt` (0 for the first): returns the Response of a 2xx JSON
  // answer (an empty one when the body was `streamed` elsewhere), or the wait before the next
  // attempt. Throws OpenAIError when the call has failed, and, for an embeddings answer, when
  // it holds no vector.
  std::variant<Response, std::chrono::milliseconds> judge(const char* path, int attempt, Attempt outcome,
                                                          bool streamed) const;
  // The whole call to {base}`path`: every attempt and the back-off between them, each retry
  // counted on `meter`. With `on_data`, a 2xx body goes there as it arrives (HttpPost::on_data);
  // once any of it has, the call is no longer retried. `meter` must outlive the call.
  boost::asio::awaitable<Response> async_post(const char* path, Json request, ModelCallMeter& meter,
                                              BodySink on_data = {}) const;
  // async_post with a meter of its own, which counts the tokens of the answer's "usage" and
  // hands its record to `sink`.
  boost::asio::awaitable<Response> async_metered_post(const char* path, Json request, ModelCallSink* sink) const;
  std::string redact(std::string message) const;

  std::string api_key_;
  std::string base_url_;
  RetryPolicy retry_;
  std::string call_kind_;
  std::vector<std::string> headers_;
};

// The embedding function every pair store shares: an OpenAIClient with the key read from
// OPENAI_API_KEY at construction, embedding with EMBEDDING_MODEL. Safe to share between threads.
class OpenAIEmbeddingFunction : public EmbeddingFunction {
 public:
  // Throws std::runtime_error when OPENAI_API_KEY is unset or empty (openai_api_key_from_env).
  explicit OpenAIEmbeddingFunction(std::string base_url = openai_base_url_from_env(), RetryPolicy retry = {});

  // Returns the embedding of `text`, blocking the calling thread; throws OpenAIError when the
  // API gives none.
  std::vector<float> embed(std::string_view text) override;
  // As embed, without blocking (see OpenAIClient::async_create_embedding); a `sink` receives
  // the call's record when it ends.
  boost::asio::awaitable<std::vector<float>> async_embed(std::string text, ModelCallSink* sink = nullptr);
  const std::string& model() const override { return model_; }

 private:
  OpenAIClient client_;
  std::string model_ = EMBEDDING_MODEL;
};

}  // namespace npc
