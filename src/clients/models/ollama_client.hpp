#pragma once
// Client of an Ollama server's text completion (/api/generate) over HTTP.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/http/http_transport.hpp"
#include "clients/models/call_metrics.hpp"
#include "clients/models/streamed_answer.hpp"
#include "text/json.hpp"

namespace npc {

// A call to the Ollama server gave no completion. The message names the cause: the transport
// failure, the HTTP status, or the server's "error" text.
class OllamaError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// Returns the server address from OLLAMA_HOST, read as Ollama reads it: unset or empty gives
// "http://127.0.0.1:11434"; "host:port" or "host" without a scheme gets "http://" (and port
// 11434 when none is given); surrounding spaces and quotes and trailing '/' are removed.
std::string ollama_host_from_env();

// Client of an Ollama server; safe to share between threads, with any number of concurrent
// calls. Each call is one exchange (10 s to connect, 600 s in all) and is never retried.
// async_generate() is a coroutine that runs its exchange on AsyncHttp; generate() is its
// blocking form, run to its end on the calling thread. The client must outlive the coroutines
// it made.
class OllamaClient {
 public:
  // `host` is the server root, such as "http://127.0.0.1:11434".
  explicit OllamaClient(std::string host = ollama_host_from_env());

  // POSTs {"model": model, "prompt": prompt, "stream": false, "options": {"temperature": temperature}}
  // to {host}/api/generate and completes on the awaiting coroutine's executor with the answer's
  // "response" text unchanged. Throws OllamaError there for a transport failure, a non-2xx
  // status, an "error" member, a body that is not JSON or lacks a string "response", or a
  // `model` or `prompt` that is not valid UTF-8. A `sink` receives the call's record when it ends.
  boost::asio::awaitable<std::string> async_generate(std::string model, std::string prompt, double temperature,
                                                     ModelCallSink* sink = nullptr) const;

  // As async_generate with "stream": true: reads the answer's JSON lines as they arrive, hands
  // each non-empty "response" piece to `on_piece` (on the awaiting coroutine's executor, which
  // must be a strand; see consume_streamed), and completes with the whole text once the object
  // with "done": true came. Throws OllamaError as async_generate does, and for a line that is
  // not a JSON object, a line holding an "error" member, or a stream that ends before "done".
  boost::asio::awaitable<std::string> async_generate_stream(std::string model, std::string prompt, double temperature,
                                                            ReplyPieceHandler on_piece,
                                                            ModelCallSink* sink = nullptr) const;

  // As async_generate, blocking the calling thread until the call ends.
  std::string generate(const std::string& model, const std::string& prompt, double temperature) const;

  const std::string& host() const { return host_; }

 private:
  std::string what() const;  // "Ollama request POST {host}/api/generate", to open failure messages
  // The POST of one completion request, streamed or not. Throws OllamaError when `model` or
  // `prompt` is not UTF-8.
  HttpPost request_for(const std::string& model, const std::string& prompt, double temperature, bool stream) const;
  // Throws OllamaError for a non-2xx answer, naming its status and the server's error text.
  void check_status(const HttpResult& result, const Json& body) const;
  OllamaError transport_failure(const TransportError& error) const;
  // What an answer brings: its "response" text and the tokens Ollama counted (0 when absent).
  struct Completion {
    std::string text;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
  };
  // The completion of `result`; throws OllamaError when it holds no "response" text.
  Completion completion_of(const HttpResult& result) const;

  std::string host_;
};

}  // namespace npc
