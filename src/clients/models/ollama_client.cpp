/*
 * Sends a prompt to an Ollama server and returns the generated text, either from one JSON answer
 * or from a stream of JSON lines. Both coroutines build the request in request_for, post it
 * through AsyncHttp, and call succeed on their ModelCallMeter only after the answer has passed its
 * checks. The streamed form also feeds arriving bytes to a GenerateStreamReader, whose finish()
 * must come after the last bytes. Transport errors are rethrown as OllamaError, so callers handle
 * one type. The blocking form just runs the non-streamed coroutine.
 */
#include "clients/models/ollama_client.hpp"

#include <cctype>
#include <functional>
#include <cstdlib>
#include <string_view>

#include "clients/http/async_http.hpp"
#include "clients/http/shown_url.hpp"
#include "clients/models/call_metrics.hpp"
#include "text/json.hpp"
#include "text/json_text.hpp"
#include "threads/blocking_wait.hpp"

namespace npc {
namespace {

constexpr const char* DEFAULT_HOST = "http://127.0.0.1:11434";
constexpr size_t MAX_ERROR_TEXT = 300;

// Strips spaces and quotes in whatever order they are mixed. The result points into the caller's
// characters, so it must not outlive them.
std::string_view trim_spaces_and_quotes(std::string_view s) {
  // The cast matters because std::isspace is undefined for a negative char.
  const auto junk = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\''; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return s;
}

// True when `hostport` ends in ":<digits>" outside an IPv6 bracket.
bool has_port(std::string_view hostport) {
  // In "[::1]:8080" the last colon follows the bracket, so there is a port; in "[::1]" it lies
  // inside the brackets, so there is none. "localhost:8080" has a single colon and counts as
  // having one.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  const size_t bracket = hostport.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return false;
  if (bracket == std::string_view::npos && hostport.find(':') != colon) return false;  // bare IPv6
  return true;
}

// A null "error" counts as no error. The checks run in this order because the const operator[]
// needs an object that holds the key.
bool has_error(const Json& body) { return body.is_object() && body.contains("error") && !body["error"].is_null(); }

// The server's "error" text, shortened: it goes into an exception message.
std::string error_text(const Json& body) {
  // The empty result lets check_status leave out the separator when the server gave no reason.
  if (!has_error(body)) return {};
  const Json& error = body["error"];
  std::string text = error.is_string() ? error.get<std::string>() : error.dump();
  // The limit counts bytes: a 1000-byte text becomes its first 300 bytes and "...", 303 in all.
  if (text.size() > MAX_ERROR_TEXT) text = text.substr(0, MAX_ERROR_TEXT) + "...";
  return text;
}

// Reads the JSON lines of a streamed generation as its bytes arrive, handing each "response"
// piece on. Lives on the awaiting coroutine's strand.
class GenerateStreamReader {
 public:
  GenerateStreamReader(std::string what, ReplyPieceHandler on_piece)
      : what_(std::move(what)), on_piece_(std::move(on_piece)) {}

  // Network chunks need not match line ends, so one call may yield no line or several. Awaiting
  // each line before the next keeps the pieces in order.
  boost::asio::awaitable<void> take_bytes(std::string bytes) {
    lines_.append(bytes);
    while (std::optional<std::string> line = lines_.next_line()) co_await take_line(std::move(*line));
  }

  // Takes a last line the stream did not end, and returns the object with "done": true;
  // throws OllamaError when none came.
  boost::asio::awaitable<Json> finish() {
    // The rest may be empty, which take_line ignores.
    co_await take_line(lines_.take_rest());
    // Without this check a connection closed early would pass off a partial text as the whole
    // answer.
    if (!done_) throw OllamaError(what_ + " failed: the stream ended before its last object");
    co_return last_;
  }

  // Refers to the reader's own buffer, which is complete only after finish().
  const std::string& text() const { return text_; }

 private:
  // One line of the answer: a piece, the last object, or an error.
  boost::asio::awaitable<void> take_line(std::string line) {
    if (line.empty()) co_return;
    Json object = read_json_or_discarded(line);
    // Text that does not parse is caught here too, since a discarded value is not an object.
    if (!object.is_object()) throw OllamaError(what_ + " failed: a line of the stream is not a JSON object");
    // The server can fail after it has already sent a 2xx status, so each line is checked for an
    // error before its text is used.
    if (has_error(object)) throw OllamaError(what_ + " failed: " + error_text(object));
    if (const auto response = object.find("response"); response != object.end() && response->is_string()) {
      std::string piece = response->get<std::string>();
      // Appended before the piece is moved into the handler below.
      text_ += piece;
      if (!piece.empty()) co_await on_piece_(std::move(piece));
    }
    // Only the JSON boolean true ends the answer. This follows the "response" step, so text in the
    // last object is still kept and handed on.
    if (const auto done = object.find("done"); done != object.end() && *done == true) {
      done_ = true;
      // The move comes last because the iterators above point into the object.
      last_ = std::move(object);
    }
  }

  std::string what_;
  ReplyPieceHandler on_piece_;
  std::string text_;
  bool done_ = false;
  Json last_;
  LineSplitter lines_;
};

}  // namespace

std::string ollama_host_from_env() {
  const char* value = std::getenv("OLLAMA_HOST");
  const std::string_view raw = trim_spaces_and_quotes(value == nullptr ? "" : value);
  if (raw.empty()) return DEFAULT_HOST;

  std::string scheme = "http";
  std::string_view rest = raw;
  // Decides the port later: an address with a scheme keeps that scheme's default port, and only
  // one without a scheme gets 11434.
  const bool scheme_given = raw.find("://") != std::string_view::npos;
  if (scheme_given) {
    scheme = std::string(raw.substr(0, raw.find("://")));
    rest = raw.substr(raw.find("://") + 3);
  }
  // With no slash this is npos, and substr then takes all of the rest as host and port.
  const size_t slash = rest.find('/');
  std::string hostport(rest.substr(0, slash));
  std::string path(slash == std::string_view::npos ? "" : rest.substr(slash));
  if (hostport.empty() || hostport.front() == ':') hostport = "127.0.0.1" + hostport;
  if (!scheme_given && !has_port(hostport)) hostport += ":11434";
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + hostport + path;
}

OllamaClient::OllamaClient(std::string host) : host_(std::move(host)) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

// The host as shown: a password in its user part never reaches a message.
std::string OllamaClient::what() const { return "Ollama request POST " + url_without_password(host_) + "/api/generate"; }

// Throws before anything is sent, because the body is serialised here.
HttpPost OllamaClient::request_for(const std::string& model, const std::string& prompt, double temperature,
                                   bool stream) const {
  Json request = Json::object();
  request["model"] = model;
  request["prompt"] = prompt;
  request["stream"] = stream;
  request["options"] = Json::object({{"temperature", temperature}});

  HttpPost post{.url = host_ + "/api/generate",
                .headers = {"Content-Type: application/json", "Accept: application/json"},
                .body = {}};
  try {
    post.body = write_json(request);
  } catch (const Json::exception&) {
    throw OllamaError(what() + " not sent: the model or prompt is not valid UTF-8");
  }
  return post;
}

// Returns the error instead of throwing it, so the throw stays visible in the callers' catch
// blocks.
OllamaError OllamaClient::transport_failure(const TransportError& error) const {
  return OllamaError(what() + " failed: " + error.what());
}

// The body may be of any JSON kind or unparsed; then the message carries the status alone, such as
// "HTTP status 502".
void OllamaClient::check_status(const HttpResult& result, const Json& body) const {
  if (result.status >= 200 && result.status < 300) return;
  const std::string error = error_text(body);
  throw OllamaError(what() + " failed: HTTP status " + std::to_string(result.status) + (error.empty() ? "" : ": " + error));
}

// The status is judged before the body's form, so an HTML error page with status 502 is reported
// by its status and not as bad JSON.
OllamaClient::Completion OllamaClient::completion_of(const HttpResult& result) const {
  const Json body = read_json_or_discarded(result.body);
  const std::string status = "HTTP status " + std::to_string(result.status);
  check_status(result, body);
  if (body.is_discarded()) throw OllamaError(what() + " failed: the answer is not JSON (" + status + ")");
  if (has_error(body)) throw OllamaError(what() + " failed: " + error_text(body));
  if (!body.is_object() || !body.contains("response") || !body["response"].is_string()) {
    throw OllamaError(what() + " failed: the answer has no \"response\" text");
  }
  // Ollama counts the prompt's tokens in prompt_eval_count and the answer's in eval_count.
  const auto [prompt_tokens, completion_tokens] = token_counts(body, "prompt_eval_count", "eval_count");
  return Completion{body["response"].get<std::string>(), prompt_tokens, completion_tokens};
}

std::string OllamaClient::generate(const std::string& model, const std::string& prompt, double temperature) const {
  return blocking_wait(async_generate(model, prompt, temperature));
}

// The text parameters are taken by value because the coroutine may run after the caller's own
// strings are gone.
boost::asio::awaitable<std::string> OllamaClient::async_generate(std::string model, std::string prompt,
                                                                double temperature, ModelCallSink* sink) const {
  // Created first, so its lifetime also covers a request that cannot be built.
  ModelCallMeter meter(CALL_REPLY, model, sink);
  HttpPost post = request_for(model, prompt, temperature, /*stream=*/false);
  HttpResult result;
  try {
    result = co_await AsyncHttp::instance().post(std::move(post));
  } catch (const TransportError& e) {
    throw transport_failure(e);
  }
  Completion completion = completion_of(result);
  meter.succeed(completion.prompt_tokens, completion.completion_tokens);
  co_return std::move(completion.text);
}

boost::asio::awaitable<std::string> OllamaClient::async_generate_stream(std::string model, std::string prompt,
                                                                       double temperature,
                                                                       ReplyPieceHandler on_piece,
                                                                       ModelCallSink* sink) const {
  ModelCallMeter meter(CALL_REPLY, model, sink);
  HttpPost post = request_for(model, prompt, temperature, /*stream=*/true);
  // The reader and the post live in this coroutine's frame, so the lambdas below may hold
  // references to them while consume_streamed is awaited.
  GenerateStreamReader reader(what(), std::move(on_piece));
  // Named std::functions: see consume_streamed on GCC 12 and converted coroutine parameters.
  std::function<boost::asio::awaitable<HttpResult>(BodySink)> exchange = [&post](BodySink sink) {
    // The sink must be in place before the post is moved away, and that move means the exchange
    // can run only once.
    post.on_data = std::move(sink);
    return AsyncHttp::instance().post(std::move(post));
  };
  std::function<boost::asio::awaitable<void>(std::string)> take_bytes = [&reader](std::string bytes) {
    return reader.take_bytes(std::move(bytes));
  };
  HttpResult result;
  try {
    result = co_await consume_streamed<HttpResult>(std::move(exchange), std::move(take_bytes));
  } catch (const TransportError& e) {
    throw transport_failure(e);
  }
  // Comes before finish(), which would otherwise report a refused request as a stream without its
  // last object.
  check_status(result, read_json_or_discarded(result.body));
  const Json last = co_await reader.finish();
  const auto [prompt_tokens, completion_tokens] = token_counts(last, "prompt_eval_count", "eval_count");
  meter.succeed(prompt_tokens, completion_tokens);
  co_return reader.text();
}

}  // namespace npc
