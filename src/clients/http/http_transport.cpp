#include "clients/http/http_transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string_view>

#include "clients/http/shown_url.hpp"

namespace npc {
namespace {

std::atomic<std::chrono::milliseconds::rep> exchange_timeout_ms{600000};

// One easy handle per thread: reusing it keeps its connection cache, so a thread that calls
// the same server again skips the TCP (and TLS) handshake.
class ThreadHandle {
 public:
  ThreadHandle() : handle_(curl_easy_init()) {}
  ~ThreadHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

// The request's header lines, then an empty "Expect:": libcurl would otherwise send
// "Expect: 100-continue" for large bodies and wait for it.
curl_slist* header_list(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  const auto append = [&list](const char* line) {
    curl_slist* grown = curl_slist_append(list, line);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      throw TransportError("out of memory while building HTTP headers");
    }
    list = grown;
  };
  for (const std::string& line : lines) append(line.c_str());
  append("Expect:");
  return list;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The longest body whose stated length is reserved before it arrives: a length beyond it is
// taken as the body comes, so a false header cannot make the service reserve gigabytes.
constexpr curl_off_t MOST_RESERVED_BODY = 16 << 20;

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<CurlExchange*>(user)->take_body(std::string_view(data, size * count));
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (such as 100 Continue) came before; its headers
    // do not belong to the final answer.
    result->retry_after.reset();
    result->retry_after_ms.reset();
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view name = trim(line.substr(0, colon));
  const std::string value(trim(line.substr(colon + 1)));
  if (iequals(name, "retry-after")) result->retry_after = value;
  if (iequals(name, "retry-after-ms")) result->retry_after_ms = value;
  return line.size();
}

}  // namespace

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw TransportError("libcurl could not be initialised");
  });
}

std::chrono::milliseconds default_exchange_timeout() {
  return std::chrono::milliseconds(exchange_timeout_ms.load(std::memory_order_relaxed));
}

void set_default_exchange_timeout(std::chrono::milliseconds timeout) {
  exchange_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

CurlExchange::CurlExchange(void* easy, const HttpPost& request)
    : easy_(easy), request_(request), headers_(header_list(request.headers)) {
  static_assert(sizeof(error_text_) >= CURL_ERROR_SIZE);
  CURL* curl = easy_;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: safe in threads
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result_);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text_.data());
}

CurlExchange::~CurlExchange() {
  // The handle may outlive this object (the blocking transport keeps one per thread).
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
  curl_slist_free_all(headers_);
}

void CurlExchange::take_body(std::string_view bytes) {
  if (request_.on_data) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) {
      request_.on_data(bytes);
      return;
    }
  }
  if (result_.body.empty()) {
    // The whole body at once when its length is known: growing the string by doubling would
    // copy it several times and leave a block up to twice its size for the allocator to merge.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        length <= MOST_RESERVED_BODY)
      result_.body.reserve(static_cast<std::size_t>(length));
  }
  result_.body.append(bytes);
}

HttpResult CurlExchange::finish(int code) {
  // Only a failure names the URL: an answer's path costs no string work.
  const auto failed = [this] { return "POST " + url_without_password(request_.url) + " failed: "; };
  if (code != CURLE_OK) {
    std::string message = failed() + curl_easy_strerror(static_cast<CURLcode>(code));
    if (error_text_[0] != '\0') message += std::string(" (") + error_text_.data() + ")";
    throw TransportError(message);
  }
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result_.status);
  if (result_.status == 0) throw TransportError(failed() + "no HTTP status in the answer");
  return std::move(result_);
}

HttpResult http_post(const HttpPost& request) {
  init_curl();
  thread_local ThreadHandle thread_handle;
  CURL* curl = thread_handle.get();
  if (curl == nullptr) throw TransportError("libcurl could not create a handle");
  curl_easy_reset(curl);
  CurlExchange exchange(curl, request);
  return exchange.finish(curl_easy_perform(curl));
}

}  // namespace npc
