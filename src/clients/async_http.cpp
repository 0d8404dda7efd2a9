#include "clients/async_http.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace npc {
namespace {

namespace asio = boost::asio;

// Idle connections the multi handle keeps: enough for every call in flight at full load
// (three model calls for each of 256 dialogue turns) to find its own keep-alive connection.
constexpr long MAX_KEPT_CONNECTIONS = 1024;

// The longest the driving thread sleeps when nothing happens: a new transfer wakes it at once,
// and libcurl's own timers (time-outs, connection upkeep) shorten the wait as they need.
constexpr int IDLE_POLL_MS = 1000;

class EasyHandle {
 public:
  EasyHandle() : handle_(curl_easy_init()) {
    if (handle_ == nullptr) throw TransportError("libcurl could not create a handle");
  }
  ~EasyHandle() { curl_easy_cleanup(handle_); }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

// One POST on its way: the request, its easy handle and what the handle points at. Made on
// the caller's thread, then owned by the driving thread until it completes.
class Transfer {
 public:
  explicit Transfer(HttpPost request) : request_(std::move(request)), exchange_(easy_.get(), request_) {}
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_.get(); }

  // Turns libcurl's result `code` into the answer or the failure and hands it on.
  void finish(CURLcode code) {
    std::exception_ptr error;
    HttpResult result;
    try {
      result = exchange_.finish(code);
    } catch (...) {
      error = std::current_exception();
    }
    deliver(std::move(error), std::move(result));
  }

  // Hands the outcome to the waiting caller. Called once, on the driving thread.
  virtual void deliver(std::exception_ptr error, HttpResult result) = 0;

 private:
  // Declaration order is teardown order in reverse: the exchange lets go of the handle first.
  HttpPost request_;
  EasyHandle easy_;
  CurlExchange exchange_;
};

// A Transfer whose outcome goes to `Handler`, run through the handler's own executor. That
// executor counts as busy until the handler has run, so its io_context does not run out of
// work meanwhile; the claim travels with the outcome and ends on the executor's own thread,
// since the context may be gone as soon as the handler has run.
template <class Handler>
class TransferFor final : public Transfer {
 public:
  // Sets the transfer up before touching `handler`: when that throws, the caller still has it.
  TransferFor(HttpPost request, Handler& handler)
      : Transfer(std::move(request)),
        handler_(std::move(handler)),
        work_(asio::get_associated_executor(handler_)),
        executor_(asio::prefer(work_.get_executor(), asio::execution::outstanding_work.untracked)) {}

  void deliver(std::exception_ptr error, HttpResult result) override {
    asio::post(executor_, [handler = std::move(handler_), work = std::move(work_), error = std::move(error),
                           result = std::move(result)]() mutable {
      std::move(handler)(std::move(error), std::move(result));
    });
  }

 private:
  using Executor = asio::associated_executor_t<Handler>;
  using Untracked = asio::execution::outstanding_work_t::untracked_t;
  Handler handler_;
  asio::executor_work_guard<Executor> work_;
  // Posts without a claim on the context: this copy is dropped on the driving thread.
  std::decay_t<typename asio::prefer_result<const Executor&, Untracked>::type> executor_;
};

}  // namespace

// The multi handle and its thread. Other threads hand it transfers through a locked queue and
// wake it with curl_multi_wakeup(); everything else on the multi handle happens on its thread.
class AsyncHttp::Driver {
 public:
  Driver() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) throw TransportError("libcurl could not create a multi handle");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, MAX_KEPT_CONNECTIONS);
    std::thread([this] { run(); }).detach();
  }

  // Queues `transfer` for the driving thread and wakes it.
  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    std::vector<std::unique_ptr<Transfer>> arrived;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        arrived.swap(queue_);
      }
      for (std::unique_ptr<Transfer>& transfer : arrived) start(std::move(transfer));
      arrived.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message is invalid once its handle leaves the multi handle: read it first.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto done = running_.extract(easy);
        if (!done.empty()) done.mapped()->finish(code);
      }
      curl_multi_poll(multi_, nullptr, 0, IDLE_POLL_MS, nullptr);
    }
  }

  void start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy();
    const CURLMcode added = curl_multi_add_handle(multi_, easy);
    if (added != CURLM_OK) {
      transfer->deliver(std::make_exception_ptr(TransportError(std::string("libcurl could not start a transfer: ") +
                                                               curl_multi_strerror(added))),
                        HttpResult{});
      return;
    }
    running_.emplace(easy, std::move(transfer));
  }

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> queue_;  // guarded by mutex_
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;  // the driving thread's own
};

AsyncHttp::AsyncHttp() : driver_(*new Driver) {}

AsyncHttp& AsyncHttp::instance() {
  static AsyncHttp* const http = [] {
    init_curl();
    return new AsyncHttp;
  }();
  return *http;
}

boost::asio::awaitable<HttpResult> AsyncHttp::post(HttpPost request) {
  // Sets the transfer up on the caller's thread and queues it; a set-up failure completes the
  // caller at once, through its executor like any other outcome.
  Driver* driver = &driver_;
  auto initiation = [driver](auto&& handler, HttpPost post) {
    using Handler = std::decay_t<decltype(handler)>;
    std::unique_ptr<Transfer> transfer;
    try {
      transfer = std::make_unique<TransferFor<Handler>>(std::move(post), handler);
    } catch (...) {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), error = std::current_exception()]() mutable {
        std::move(handler)(error, HttpResult{});
      });
      return;
    }
    driver->submit(std::move(transfer));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, HttpResult)>(
      std::move(initiation), asio::use_awaitable, std::move(request));
}

}  // namespace npc
