#include "clients/models/ollama_client.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "clients/http/async_http.hpp"
#include "clients/models/call_metrics.hpp"
#include "text/json.hpp"
#include "threads/blocking_wait.hpp"

namespace npc {
namespace {

constexpr const char* DEFAULT_HOST = "http://127.0.0.1:11434";
constexpr size_t MAX_ERROR_TEXT = 300;

std::string_view trim_spaces_and_quotes(std::string_view s) {
  const auto junk = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\''; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return s;
}

// True when `hostport` ends in ":<digits>" outside an IPv6 bracket.
bool has_port(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  const size_t bracket = hostport.rfind(']');
  if (bracket != std::string_view::npos && bracket > colon) return false;
  if (bracket == std::string_view::npos && hostport.find(':') != colon) return false;  // bare IPv6
  return true;
}

bool has_error(const Json& body) { return body.is_object() && body.contains("error") && !body["error"].is_null(); }

// The server's "error" text, shortened: it goes into an exception message.
std::string error_text(const Json& body) {
  if (!has_error(body)) return {};
  const Json& error = body["error"];
  std::string text = error.is_string() ? error.get<std::string>() : error.dump();
  if (text.size() > MAX_ERROR_TEXT) text = text.substr(0, MAX_ERROR_TEXT) + "...";
  return text;
}

}  // namespace

std::string ollama_host_from_env() {
  const char* value = std::getenv("OLLAMA_HOST");
  const std::string_view raw = trim_spaces_and_quotes(value == nullptr ? "" : value);
  if (raw.empty()) return DEFAULT_HOST;

  std::string scheme = "http";
  std::string_view rest = raw;
  const bool scheme_given = raw.find("://") != std::string_view::npos;
  if (scheme_given) {
    scheme = std::string(raw.substr(0, raw.find("://")));
    rest = raw.substr(raw.find("://") + 3);
  }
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

std::string OllamaClient::what() const { return "Ollama request POST " + host_ + "/api/generate"; }

HttpPost OllamaClient::request_for(const std::string& model, const std::string& prompt, double temperature) const {
  Json request = Json::object();
  request["model"] = model;
  request["prompt"] = prompt;
  request["stream"] = false;
  request["options"] = Json::object({{"temperature", temperature}});

  HttpPost post{.url = host_ + "/api/generate",
                .headers = {"Content-Type: application/json", "Accept: application/json"},
                .body = {}};
  try {
    post.body = request.dump();
  } catch (const Json::exception&) {
    throw OllamaError(what() + " not sent: the model or prompt is not valid UTF-8");
  }
  return post;
}

OllamaError OllamaClient::transport_failure(const TransportError& error) const {
  return OllamaError(what() + " failed: " + error.what());
}

OllamaClient::Completion OllamaClient::completion_of(const HttpResult& result) const {
  const Json body = Json::parse(result.body, nullptr, /*allow_exceptions=*/false);
  const std::string status = "HTTP status " + std::to_string(result.status);
  if (result.status < 200 || result.status >= 300) {
    const std::string error = error_text(body);
    throw OllamaError(what() + " failed: " + status + (error.empty() ? "" : ": " + error));
  }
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

boost::asio::awaitable<std::string> OllamaClient::async_generate(std::string model, std::string prompt,
                                                                double temperature, ModelCallSink* sink) const {
  ModelCallMeter meter(CALL_REPLY, model, sink);
  HttpPost post = request_for(model, prompt, temperature);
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

}  // namespace npc
