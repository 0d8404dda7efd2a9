#pragma once
// Blocking HTTP POST over libcurl, shared by the OpenAI and Ollama clients.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace npc {

// One POST request. `headers` are whole header lines ("Name: value").
struct HttpPost {
  std::string url{};
  std::vector<std::string> headers{};
  std::string body{};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{600000};  // the whole exchange, connecting included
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

}  // namespace npc
