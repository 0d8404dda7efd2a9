#pragma once
// HTTP POST over libcurl, shared by the OpenAI and Ollama clients: the request and answer
// types, the blocking transport, and the easy-handle set-up that the blocking and the
// asynchronous transport (async_http.hpp) share.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct curl_slist;  // libcurl's header list

namespace npc {

// The process-wide time-out of a whole exchange, which every HttpPost starts with: 600 s (the
// OpenAI SDKs' default) until start-up sets the configured one. Thread-safe; a change applies
// to the requests built after it.
std::chrono::milliseconds default_exchange_timeout();
void set_default_exchange_timeout(std::chrono::milliseconds timeout);

// One POST request. `headers` are whole header lines ("Name: value").
struct HttpPost {
  std::string url{};
  std::vector<std::string> headers{};
  std::string body{};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{default_exchange_timeout()};  // the whole exchange, connecting included
  // When set, the body of a 2xx answer is handed here piece by piece as it arrives, instead of
  // being kept in HttpResult::body; bodies of other statuses are kept as usual. It runs on the
  // thread that drives the exchange, which it must not block.
  std::function<void(std::string_view)> on_data{};
};

// A complete HTTP answer, whatever its status. The two retry hints are the values of the
// "retry-after" and "retry-after-ms" headers, trimmed, when the answer carried them.
struct HttpResult {
  long status = 0;
  std::string body{};
  std::optional<std::string> retry_after{};
  std::optional<std::string> retry_after_ms{};
};

// No complete answer came: the server could not be reached, the exchange timed out, or the
// connection dropped before the answer ended. The message names the URL and the cause.
class TransportError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// Sends `request` and waits for the answer. Returns the answer for any HTTP status; throws
// TransportError only when no complete answer came. Thread-safe: each thread keeps its own
// libcurl handle, so connections to the same server are kept alive and reused per thread.
// Only http and https URLs are followed; redirects are not.
HttpResult http_post(const HttpPost& request);

// --- The set-up both transports share -------------------------------------------------------

// Initialises libcurl for the process on the first call; later calls return at once. Throws
// TransportError when libcurl cannot be initialised.
void init_curl();

// One POST set up on a libcurl easy handle. Owns what the handle points at while the exchange
// runs (the header list, the answer being received, the error text), so it must not move, and
// `request` and the handle must outlive it. Options: http and https only, no redirects, no
// "Expect: 100-continue", no signals, TCP keep-alive, every content encoding libcurl decodes,
// and the request's two time-outs. Not thread-safe: one exchange runs on one thread at a time.
class CurlExchange {
 public:
  // Sets every option of `request` on `easy` (a CURL*, in its reset state). Throws
  // TransportError when the header list cannot be built.
  CurlExchange(void* easy, const HttpPost& request);
  // Points the handle away from this object's buffers.
  ~CurlExchange();
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  // Returns the answer of the exchange, once libcurl ended it with `code` (a CURLcode).
  // Throws TransportError, naming the URL and the cause, when `code` is not CURLE_OK or the
  // answer had no HTTP status. Call at most once.
  HttpResult finish(int code);

  // libcurl's write callback target: takes `bytes` of the answer's body.
  void take_body(std::string_view bytes);

 private:
  void* easy_;
  const HttpPost& request_;
  ::curl_slist* headers_ = nullptr;
  HttpResult result_{};
  std::array<char, 256> error_text_{};  // CURL_ERROR_SIZE bytes
};

}  // namespace npc
