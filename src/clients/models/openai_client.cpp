/*
 * Posts chat completions and embeddings to an OpenAI-style API, retrying failures that may pass.
 * async_post runs the attempts and hands each outcome to judge, which returns a response, returns
 * a wait before the next attempt, or throws OpenAIError. Plain calls go through
 * async_metered_post, which adds token counting; streamed chats send their bytes to a
 * ChatStreamReader and are not repeated once a successful body has begun. The blocking methods run
 * the matching coroutine to its end, and OpenAIEmbeddingFunction wraps a client whose key comes
 * from the environment.
 */
#include "clients/models/openai_client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clients/http/async_http.hpp"
#include "clients/models/call_metrics.hpp"
#include "clients/models/embedding_reader.hpp"
#include "platform/calendar.hpp"
#include "text/decimal.hpp"
#include "text/json_text.hpp"
#include "threads/blocking_wait.hpp"

namespace npc {
namespace {

namespace asio = boost::asio;

constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";
// judge also compares a request's path with this text to choose how the answer is read.
constexpr const char* EMBEDDINGS_PATH = "/embeddings";
constexpr const char* CHAT_PATH = "/chat/completions";

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Timeout, conflict, rate limit and server errors may pass on a later try. Others, such as 400 or
// 401, would fail again in the same way, so they are final.
bool is_retryable_status(long status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = read_double(text.data(), text.data() + text.size(), value);
  // The whole text must be one finite number: "12" passes, while "12 s" and "inf" do not.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Seconds from `now` until an HTTP-date (IMF-fixdate, RFC 850 or asctime form).
std::optional<double> seconds_until_http_date(const std::string& text, std::chrono::system_clock::time_point now) {
  // The forms are tried in turn and the first that parses decides.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    const std::optional<std::time_t> at = parse_utc_time(text, format);
    if (!at) continue;
    const auto then = std::chrono::system_clock::from_time_t(*at);
    // Negative for a date already past; openai_retry_delay then ignores the hint.
    return std::chrono::duration<double>(then - now).count();
  }
  return std::nullopt;
}

// The server's requested wait in seconds, from the first hint that parses.
std::optional<double> hinted_seconds(const std::optional<std::string>& retry_after_ms,
                                     const std::optional<std::string>& retry_after,
                                     std::chrono::system_clock::time_point now) {
  // The millisecond hint goes first, so "1500" gives 1.5 s whatever retry_after says. If it does
  // not parse, retry_after is tried instead.
  if (retry_after_ms) {
    if (auto ms = parse_number(*retry_after_ms)) return *ms / 1000.0;
  }
  if (retry_after) {
    // A plain number means seconds; any other text is tried as a date.
    if (auto seconds = parse_number(*retry_after)) return *seconds;
    return seconds_until_http_date(*retry_after, now);
  }
  return std::nullopt;
}

// Gives a value from 0 up to but not including 1. Each thread has its own seeded engine, so
// concurrent calls need no lock.
double jitter_unit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// An identifier-like value of OpenAI's error object, or nothing: anything else could carry
// text the server echoed back, the key included.
std::optional<std::string> safe_token(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // The length limit keeps long server text out of messages even when its characters are all
  // allowed.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
  return plain ? std::optional<std::string>(text) : std::nullopt;
}

// " (type: ..., code: ...)" of an answer's OpenAI error object, or "" when it has none.
std::string describe_error_object(const Json& body) {
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return {};
  const Json& error = body["error"];
  std::vector<std::string> details;
  // A missing member reads as null, which safe_token turns into nothing, so either detail may be
  // absent.
  if (auto type = safe_token(error.value("type", Json()))) details.push_back("type: " + *type);
  if (auto code = safe_token(error.value("code", Json()))) details.push_back("code: " + *code);
  if (details.empty()) return {};
  std::string text = " (";
  // With both present the result looks like " (type: invalid_request_error, code:
  // model_not_found)".
  for (size_t i = 0; i < details.size(); ++i) text += (i ? ", " : "") + details[i];
  return text + ")";
}

// Parsing does not throw: a body that is not JSON simply adds no details, leaving for example
// "HTTP status 502".
std::string describe_status(const HttpResult& result) {
  const Json body = Json::parse(result.body, nullptr, /*allow_exceptions=*/false);
  return "HTTP status " + std::to_string(result.status) + describe_error_object(body);
}

Json embedding_request(const std::string& model, std::string_view text) {
  Json request = Json::object();
  request["model"] = model;
  // Copied into the request, so the caller's view need not outlive this call.
  request["input"] = std::string(text);
  return request;
}

// Reads the server-sent events of a streamed chat completion as its bytes arrive, handing each
// text piece of the first choice's delta on. Lives on the awaiting coroutine's strand.
class ChatStreamReader {
 public:
  explicit ChatStreamReader(ReplyPieceHandler on_piece) : on_piece_(std::move(on_piece)) {}

  asio::awaitable<void> take_bytes(std::string bytes) {
    lines_.append(bytes);
    // A chunk may hold part of an event or several. Each event is handled to its end before the
    // next, which keeps the pieces in order.
    while (std::optional<std::string> line = lines_.next_line()) {
      if (std::optional<std::string> data = events_.take_line(*line)) co_await take_event(std::move(*data));
    }
  }

  // Takes a last event the stream did not end with a blank line, and returns what came;
  // throws when [DONE] never came.
  asio::awaitable<OpenAIClient::StreamedChat> finish() {
    events_.take_line(lines_.take_rest());
    if (std::optional<std::string> data = events_.take_line("")) co_await take_event(std::move(*data));
    // A stream cut off early must not be returned as a complete answer.
    if (!finished_) throw OpenAIError(what() + " failed: the stream ended before [DONE]");
    co_return chat_;
  }

 private:
  static std::string what() { return std::string("OpenAI API stream POST ") + CHAT_PATH; }

  // One event's data: a chunk of the answer, an error, or the end.
  asio::awaitable<void> take_event(std::string data) {
    // Tested before parsing, because this end mark is not JSON.
    if (data == "[DONE]") {
      finished_ = true;
      co_return;
    }
    const Json chunk = read_json_or_discarded(data);
    if (!chunk.is_object()) throw OpenAIError(what() + " failed: an event is not a JSON object");
    if (chunk.contains("error") && !chunk["error"].is_null())
      throw OpenAIError(what() + " failed: the stream brought an error" + describe_error_object(chunk));
    // Read before the choices are looked at: the chunk that carries the usage can have an empty
    // choices array, and the early return below would then skip it.
    if (const auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object())
      std::tie(chat_.prompt_tokens, chat_.completion_tokens) = token_counts(*usage, "prompt_tokens", "completion_tokens");
    const auto choices = chunk.find("choices");
    // The order of these tests matters, since element 0 may be read only from a non-empty array. A
    // chunk without a usable choice is skipped, not refused.
    if (choices == chunk.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) co_return;
    const Json& choice = (*choices)[0];
    const auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) co_return;
    const auto content = delta->find("content");
    // A delta may carry no text, for example only a role.
    if (content == delta->end() || !content->is_string()) co_return;
    std::string piece = content->get<std::string>();
    // The content stays unset until a text piece arrives, so an answer without text differs from
    // one with empty text.
    chat_.content = chat_.content.value_or("") + piece;
    if (!piece.empty()) co_await on_piece_(std::move(piece));
  }

  ReplyPieceHandler on_piece_;
  OpenAIClient::StreamedChat chat_;
  bool finished_ = false;
  LineSplitter lines_;
  ServerSentEvents events_;
};

}  // namespace

// An empty variable counts as unset. The error is a plain std::runtime_error, not an OpenAIError.
std::string openai_api_key_from_env() {
  const char* key = std::getenv("OPENAI_API_KEY");
  if (key == nullptr || *key == '\0') throw std::runtime_error("OPENAI_API_KEY is not set");
  return key;
}

std::string openai_base_url_from_env() {
  const char* value = std::getenv("OPENAI_BASE_URL");
  if (value == nullptr || *value == '\0') return DEFAULT_BASE_URL;
  return strip_trailing_slashes(value);
}

// Picks the wait before the next attempt: the server's hint when it is usable, otherwise
// exponential back-off. The jitter is expected between 0 and 1, and retry_index is 0 for the first
// retry.
std::chrono::milliseconds openai_retry_delay(const RetryPolicy& policy, int retry_index,
                                             const std::optional<std::string>& retry_after_ms,
                                             const std::optional<std::string>& retry_after, double jitter,
                                             std::chrono::system_clock::time_point now) {
  // A hint counts only above 0 and up to 60 s, and is then used without jitter or the policy's
  // maximum. A past date or a wait of 120 s falls back to the computed delay.
  if (auto seconds = hinted_seconds(retry_after_ms, retry_after, now); seconds && *seconds > 0 && *seconds <= 60) {
    return std::chrono::milliseconds(std::llround(*seconds * 1000.0));
  }
  const double initial = static_cast<double>(policy.initial_delay.count());
  // Doubles the first delay per retry up to the maximum: 500 ms at index 2 gives 2000 ms if the
  // cap allows. Limiting the exponent to 1000 keeps the power finite, so a zero first delay stays
  // zero.
  const double capped = std::min(initial * std::pow(2.0, std::min(retry_index, 1000)),
                                 static_cast<double>(policy.max_delay.count()));
  // Jitter only shortens the wait, by at most a quarter: 2000 ms with jitter 0.5 becomes 1750 ms.
  // This spreads out clients that failed together.
  return std::chrono::milliseconds(std::max<long long>(0, std::llround(capped * (1.0 - 0.25 * jitter))));
}

OpenAIClient::OpenAIClient(std::string api_key, std::string base_url, RetryPolicy retry, std::string call_kind)
    : api_key_(std::move(api_key)),
      base_url_(strip_trailing_slashes(std::move(base_url))),
      retry_(retry),
      call_kind_(std::move(call_kind)) {
  // The key becomes part of a header line, which a line break would split. Taking each byte as
  // unsigned keeps those from 0x80 up from looking negative and being refused.
  if (std::any_of(api_key_.begin(), api_key_.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    throw std::invalid_argument("the OpenAI API key holds a control character");
  }
  headers_ = {"Authorization: Bearer " + api_key_, "Content-Type: application/json", "Accept: application/json"};
}

std::string OpenAIClient::redact(std::string message) const {
  // An empty key would match at every position, and the loop below would never end.
  if (api_key_.empty()) return message;
  for (size_t at = message.find(api_key_); at != std::string::npos; at = message.find(api_key_, at)) {
    message.replace(at, api_key_.size(), "[redacted]");
  }
  return message;
}

// A body that cannot be serialised fails here, and the message names the path but shows none of
// the text.
HttpPost OpenAIClient::request_for(const char* path, const Json& request) const {
  HttpPost post{.url = base_url_ + path, .headers = headers_, .body = {}};
  try {
    post.body = write_json(request);
  } catch (const Json::exception&) {
    throw OpenAIError(std::string("OpenAI API request POST ") + path +
                      " not sent: its body holds text that is not valid UTF-8");
  }
  return post;
}

// Decides what one attempt means. The attempt number starts at 0, so max_retries of 2 allows three
// attempts in all.
std::variant<OpenAIClient::Response, std::chrono::milliseconds> OpenAIClient::judge(const char* path, int attempt,
                                                                                     Attempt outcome,
                                                                                     bool streamed) const {
  const std::string what = std::string("OpenAI API request POST ") + path;
  std::optional<HttpResult>& result = outcome.result;
  // A streamed body has already gone to the sink, so there is nothing here to parse, and the
  // checks below would refuse it.
  if (result && result->status >= 200 && result->status < 300 && streamed) return Response{};
  if (result && result->status >= 200 && result->status < 300) {
    const auto not_json = [&] {
      return OpenAIError(what + " got HTTP status " + std::to_string(result->status) + " with a body that is not JSON");
    };
    // Wrapped in a string_view to compare the characters; comparing the pointers would test only
    // addresses.
    if (std::string_view(path) == EMBEDDINGS_PATH) {
      // Read as a stream: a document of the vector's numbers would cost more than the rest.
      EmbeddingReading reading = read_first_embedding(result->body);
      if (!reading.is_json) throw not_json();
      if (reading.malformed != nullptr)
        throw OpenAIError(std::string("OpenAI embeddings answer is malformed: ") + reading.malformed);
      // The parsed body stays null for embeddings, while the raw text is kept because
      // async_metered_post reads the token counts from it.
      return Response{.raw_body = std::move(result->body), .body = Json(), .embedding = std::move(reading.vector)};
    }
    Json body = read_json_or_discarded(result->body);
    if (body.is_discarded()) throw not_json();
    return Response{.raw_body = std::move(result->body), .body = std::move(body), .embedding = {}};
  }

  // No result means the transport failed, which is always worth another attempt while any are
  // left.
  const bool retryable = !result || is_retryable_status(result->status);
  if (!retryable || attempt >= retry_.max_retries) {
    const std::string cause = result ? describe_status(*result) : "no answer: " + outcome.failure;
    // The third attempt, number 2, adds " after 3 attempts"; a failure on the first adds nothing.
    const std::string tries = attempt > 0 ? " after " + std::to_string(attempt + 1) + " attempts" : "";
    // Redaction covers the whole message, since the cause can hold text from the transport layer.
    throw OpenAIError(redact(what + " failed" + tries + ": " + cause));
  }
  const std::optional<std::string> none;  // a transport failure carries no hints
  return openai_retry_delay(retry_, attempt, result ? result->retry_after_ms : none,
                            result ? result->retry_after : none, jitter_unit(), std::chrono::system_clock::now());
}

// GCC 12, once it inlines Asio's coroutine-frame operator new here, takes the frame's release
// for a mismatched deallocation and warns (-Wmismatched-new-delete); Asio's frame operators
// new and delete are a matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<OpenAIClient::Response> OpenAIClient::async_post(const char* path, Json request, ModelCallMeter& meter,
                                                                  BodySink on_data) const {
  // Serialised once, before the loop, so invalid text fails at once and is not retried.
  HttpPost http = request_for(path, request);
  // Set on the driving thread once a 2xx body has begun: a repeated attempt would repeat it.
  auto begun = std::make_shared<std::atomic<bool>>(false);
  if (on_data) {
    // Each attempt sends a copy of this callback, and the shared flag lets any copy's first bytes
    // be seen by the loop below.
    http.on_data = [begun, on_data = std::move(on_data)](std::string_view bytes) {
      begun->store(true, std::memory_order_relaxed);
      on_data(bytes);
    };
  }
  asio::steady_timer back_off(co_await asio::this_coro::executor);
  // Has no end condition of its own: judge returns a response or throws once the retries are used
  // up.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) meter.retried();
    Attempt outcome;
    try {
      // post() consumes its argument, so the original is kept for later attempts.
      HttpPost copy = http;
      outcome.result = co_await AsyncHttp::instance().post(std::move(copy));
    } catch (const TransportError& e) {
      // Another attempt would hand the start of the answer to the sink a second time, so this
      // failure skips judge and is final.
      if (begun->load(std::memory_order_relaxed))
        throw OpenAIError(redact(std::string("OpenAI API request POST ") + path + " failed: the stream broke off: " + e.what()));
      // Only noted here, because a coroutine cannot co_await inside a catch block; the wait comes
      // after it.
      outcome.failure = e.what();
    }
    auto verdict = judge(path, attempt, std::move(outcome), static_cast<bool>(http.on_data));
    if (auto* response = std::get_if<Response>(&verdict)) co_return std::move(*response);
    back_off.expires_after(std::get<std::chrono::milliseconds>(verdict));
    // Suspends the coroutine without holding its thread during the back-off.
    co_await back_off.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<OpenAIClient::Response> OpenAIClient::async_metered_post(const char* path, Json request,
                                                                          ModelCallSink* sink) const {
  // The model name is read before the request is moved away on the next line. The object check is
  // needed because value() throws on other JSON kinds.
  ModelCallMeter meter(call_kind_, request.is_object() ? request.value("model", "") : "", sink);
  Response response = co_await async_post(path, std::move(request), meter);
  // Taken from the raw text because an embeddings response carries no parsed body.
  const auto [prompt_tokens, completion_tokens] = openai_usage(response.raw_body);
  meter.succeed(prompt_tokens, completion_tokens);
  co_return response;
}

asio::awaitable<OpenAIClient::StreamedChat> OpenAIClient::async_stream_chat_completion(Json request,
                                                                                      ReplyPieceHandler on_piece,
                                                                                      ModelCallSink* sink) const {
  // Both settings replace whatever the caller put there. include_usage asks the server for the
  // token counts, which a stream otherwise leaves out.
  request["stream"] = true;
  request["stream_options"] = Json{{"include_usage", true}};
  // One meter spans all attempts, so a call that needed retries is still a single call.
  ModelCallMeter meter(call_kind_, request.value("model", ""), sink);
  ChatStreamReader reader(std::move(on_piece));
  // Named std::functions: see consume_streamed on GCC 12 and converted coroutine parameters.
  std::function<asio::awaitable<Response>(BodySink)> exchange = [this, &request, &meter](BodySink sink) {
    // The request is copied into async_post, while the sink is handed over.
    return async_post(CHAT_PATH, request, meter, std::move(sink));
  };
  std::function<asio::awaitable<void>(std::string)> take_bytes = [&reader](std::string bytes) {
    return reader.take_bytes(std::move(bytes));
  };
  // The returned Response is empty for a stream and is dropped; the text and counts are in the
  // reader, which finish() may close only now that all bytes were taken.
  co_await consume_streamed<Response>(std::move(exchange), std::move(take_bytes));
  StreamedChat chat = co_await reader.finish();
  meter.succeed(chat.prompt_tokens, chat.completion_tokens);
  co_return chat;
}
#pragma GCC diagnostic pop

// Passes no sink, and the caller's request is copied into the coroutine.
OpenAIClient::Response OpenAIClient::create_chat_completion(const Json& request) const {
  return blocking_wait(async_create_chat_completion(request));
}

// Not a coroutine itself: it only hands on the awaitable, and the path it passes is a constant
// that outlives the call.
asio::awaitable<OpenAIClient::Response> OpenAIClient::async_create_chat_completion(Json request, ModelCallSink* sink) const {
  return async_metered_post(CHAT_PATH, std::move(request), sink);
}

std::vector<float> OpenAIClient::create_embedding(const std::string& model, std::string_view text) const {
  // The view is copied to a string because the coroutine keeps its own text.
  return blocking_wait(async_create_embedding(model, std::string(text)));
}

asio::awaitable<std::vector<float>> OpenAIClient::async_create_embedding(std::string model, std::string text,
                                                                         ModelCallSink* sink) const {
  Json request = embedding_request(model, text);
  Response response = co_await async_metered_post(EMBEDDINGS_PATH, std::move(request), sink);
  // The move is written out because a member of a local variable is not moved implicitly on
  // return.
  co_return std::move(response.embedding);
}

// Throws std::runtime_error when OPENAI_API_KEY is unset or empty, so the object cannot be built
// without a key.
OpenAIEmbeddingFunction::OpenAIEmbeddingFunction(std::string base_url, RetryPolicy retry)
    : client_(openai_api_key_from_env(), std::move(base_url), retry, CALL_EMBEDDING) {}

std::vector<float> OpenAIEmbeddingFunction::embed(std::string_view text) {
  return client_.create_embedding(model_, text);
}

// The coroutine works on client_, so this object must outlive it.
asio::awaitable<std::vector<float>> OpenAIEmbeddingFunction::async_embed(std::string text, ModelCallSink* sink) {
  return client_.async_create_embedding(model_, std::move(text), sink);
}

}  // namespace npc
