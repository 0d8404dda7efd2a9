#include "clients/http/async_http.hpp"

#include <curl/curl.h>
#ifndef _WIN32
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#endif

#include "platform/descriptor_budget.hpp"
#include "threads/handoffs.hpp"

namespace npc {
namespace {

namespace asio = boost::asio;

// Idle connections each multi handle keeps: enough for every call in flight at full load
// (three model calls for each of 256 dialogue turns) to find its own keep-alive connection.
constexpr long MAX_KEPT_CONNECTIONS = 1024;

#ifndef _WIN32
// libcurl's opening of a connection's socket. Out of descriptors, the budget's releasers close
// idle ones (the stores' connections) and it is tried again, so that a call waits for none and
// fails only when nothing idle is left to close.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  int error = 0;
  try {
    return DescriptorBudget::process().with_descriptor([&] {
      const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
      error = errno;
      if (fd < 0 && DescriptorBudget::is_shortage(error)) throw OutOfDescriptors(std::strerror(error));
      return fd < 0 ? CURL_SOCKET_BAD : fd;
    });
  } catch (const OutOfDescriptors&) {
    errno = error;
    return CURL_SOCKET_BAD;
  }
}
#endif

// True when `easy`'s exchange, which ended with `code`, failed because no descriptor was left
// for its socket. libcurl does not always keep the errno of a socket it could not make: ask the
// process whether it has a descriptor left.
bool lacked_descriptor(CURL* easy, CURLcode code) {
#ifdef _WIN32
  (void)easy;
  (void)code;
  return false;  // no descriptor limit to run into
#else
  if (code != CURLE_COULDNT_CONNECT) return false;
  long os_errno = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
      DescriptorBudget::is_shortage(static_cast<int>(os_errno)))
    return true;
  return !DescriptorBudget::descriptor_left();
#endif
}

// The longest the driving thread sleeps when nothing happens: a new transfer wakes it at once,
// and libcurl's own timer (time-outs, connection upkeep) shortens the wait as it needs.
constexpr int IDLE_POLL_MS = 1000;

// Easy handles that finished transfers left, reset for the next: a new handle allocates its
// state and its receive buffer, which at thousands of calls a second is a good share of the
// process's allocations. Keeps at most KEPT; thread-safe.
class SpareEasyHandles {
 public:
  static constexpr std::size_t KEPT = 256;

  // A handle in its reset state: a spare one, or a new one. Throws TransportError when libcurl
  // cannot make one.
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        CURL* handle = spare_.back();
        spare_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) throw TransportError("libcurl could not create a handle");
    return handle;
  }

  // Resets `handle`, which no multi handle holds any more, and keeps it, or frees it when
  // KEPT are kept already.
  void give_back(CURL* handle) {
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mutex_);
      if (spare_.size() < KEPT) {
        spare_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> spare_;  // guarded by mutex_
};

SpareEasyHandles& spare_easy_handles() {
  static auto* spares = new SpareEasyHandles;  // never destroyed: transfers may end at exit
  return *spares;
}

class EasyHandle {
 public:
  EasyHandle() : handle_(spare_easy_handles().take()) {}
  ~EasyHandle() { spare_easy_handles().give_back(handle_); }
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
  explicit Transfer(HttpPost request) : request_(std::move(request)), exchange_(easy_.get(), request_) {
#ifndef _WIN32
    curl_easy_setopt(easy_.get(), CURLOPT_OPENSOCKETFUNCTION, &open_socket);
#endif
  }
  virtual ~Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_.get(); }

  // True the first time only: an exchange is tried once more at most.
  bool take_retry() { return !std::exchange(retried_, true); }

  // Turns libcurl's result `code` for `transfer` into the answer or the failure and hands it on.
  static void finish(std::unique_ptr<Transfer> transfer, CURLcode code) {
    std::exception_ptr error;
    HttpResult result;
    try {
      result = transfer->exchange_.finish(code);
    } catch (...) {
      error = std::current_exception();
    }
    Transfer& done = *transfer;
    done.deliver(std::move(transfer), std::move(error), std::move(result));
  }

  // Hands the outcome to the waiting caller, together with `self` (this transfer, which its
  // owner gives up). Called once, on the driving thread. The transfer is torn down on the
  // caller's thread, which keeps that work (freeing the easy handle) off the driving thread.
  virtual void deliver(std::unique_ptr<Transfer> self, std::exception_ptr error, HttpResult result) = 0;

 private:
  // Declaration order is teardown order in reverse: the exchange lets go of the handle first.
  HttpPost request_;
  EasyHandle easy_;
  CurlExchange exchange_;
  bool retried_ = false;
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

  void deliver(std::unique_ptr<Transfer> self, std::exception_ptr error, HttpResult result) override {
    const auto executor = executor_;  // `self` may be gone before post() returns
    // A driver hosted on a pipeline loop delivers to that loop's own thread: no hand-off.
    if (this_thread_pipeline_loop() == nullptr) count_handoffs();
    asio::post(executor, [self = std::move(self), error = std::move(error), result = std::move(result)]() mutable {
      auto& transfer = static_cast<TransferFor&>(*self);
      Handler handler = std::move(transfer.handler_);
      auto work = std::move(transfer.work_);
      self.reset();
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

// The multi handle and its thread, one of the outbound-call driver threads, which its loop keeps
// for good. Other threads hand it transfers through a locked queue and wake it through an
// eventfd; everything else on the multi handle happens on its thread.
//
// The thread waits in epoll for the sockets libcurl names and tells libcurl only about the
// sockets that are ready (curl_multi_socket_action), so one pass costs the events at hand, not
// the number of transfers in flight: hundreds of calls waiting on a slow model cost nothing.
//
// On Windows the thread waits in curl_multi_poll, which libcurl wakes for a new transfer
// (curl_multi_wakeup); each pass then costs the transfers in flight.
//
// Elsewhere a driver may instead be hosted on a pipeline loop (host_on), for the calls that
// loop's requests make: the loop waits for the driver's epoll descriptor among its own events,
// and its thread starts the transfers, sends, receives and hands the outcomes over itself, so
// a call costs no wake-up of another thread, there or back.
class AsyncHttp::Driver {
 public:
#ifdef _WIN32
  Driver() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) throw TransportError("libcurl could not create a multi handle");
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, MAX_KEPT_CONNECTIONS);
  }
#else
  Driver()
      : multi_(curl_multi_init()), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (multi_ == nullptr || epoll_ < 0 || wake_ < 0) {
      const int error = errno;
      release();
      if (multi_ == nullptr) throw TransportError("libcurl could not create a multi handle");
      const std::string failure = std::string("cannot set up event polling: ") + std::strerror(error);
      if (DescriptorBudget::is_shortage(error)) throw OutOfDescriptors(failure);  // tried again by instance()
      throw TransportError(failure);
    }
    watch(wake_, EPOLLIN);
    // Exchanges beyond the bound wait in libcurl for a connection to be free.
    // The shared drivers' handles and one for each pipeline loop share the model calls' part.
    const long connections =
        static_cast<long>(DescriptorBudget::model_connections_per_handle(DRIVERS + pipeline_loop_count()));
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      connections == 0 ? MAX_KEPT_CONNECTIONS : std::min(connections, MAX_KEPT_CONNECTIONS));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
#endif

  // Only a driver whose loop never started is destroyed: a set-up that failed part-way.
  ~Driver() { release(); }

  // Starts the loop on an outbound-call driver thread, which it keeps for good.
  void launch() {
    boost::asio::post(outbound_driver_threads(), [this] { run(); });
  }

#ifndef _WIN32
  // Instead of launch(): makes `loop`, which the calling thread runs, drive this handle from
  // now on. Call start_here() only from that thread afterwards, and never submit().
  void host_on(asio::io_context& loop) {
    const int watched = ::fcntl(epoll_, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) throw TransportError(std::string("cannot set up event polling: ") + std::strerror(errno));
    watch_ = std::make_unique<asio::posix::stream_descriptor>(loop, watched);
    timer_ = std::make_unique<asio::steady_timer>(loop);
    wait_for_events();
  }
#endif

  // Starts `transfer` on the hosting loop's thread, which is the calling thread.
  void start_here(std::unique_ptr<Transfer> transfer) { start(std::move(transfer)); }

  // Queues `transfer` for the driving thread and wakes it.
  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(transfer));
    }
    count_handoffs();
#ifdef _WIN32
    curl_multi_wakeup(multi_);
#else
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the thread woken.
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
#endif
  }

 private:
#ifdef _WIN32
  void release() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void run() {
    int running = 0;
    for (;;) {
      // Returns early for a wake-up or a ready socket, and when libcurl's own timer is due.
      curl_multi_poll(multi_, nullptr, 0, IDLE_POLL_MS, nullptr);
      start_queued();
      curl_multi_perform(multi_, &running);
      finish_completed();
    }
  }
#else
  void release() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // libcurl names a socket to watch, or one to forget, with the directions it waits for.
  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto* driver = static_cast<Driver*>(self);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(driver->epoll_, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    std::uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    driver->watch(socket, events);
    return 0;
  }

  // libcurl asks to be called back after `timeout_ms` (0: at once), or never again (-1).
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* driver = static_cast<Driver*>(self);
    if (driver->timer_) {
      driver->set_loop_timer(timeout_ms);
      return 0;
    }
    if (timeout_ms < 0)
      driver->deadline_.reset();
    else
      driver->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  // On a hosting loop: the loop's timer stands for libcurl's. Setting it again cancels the
  // wait before, whose handler then does nothing.
  void set_loop_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      finish_completed();
    });
  }

  // On a hosting loop: waits, among the loop's events, for this handle's epoll descriptor to
  // have a socket ready, then handles every ready socket and waits again.
  void wait_for_events() {
    watch_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& error) {
      if (error == asio::error::operation_aborted) return;
      std::array<epoll_event, 256> events;
      int running = 0;
      for (;;) {
        const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < ready; ++i) {
          if (events[i].data.fd != wake_) act_on(events[i], running);
        }
        if (ready < static_cast<int>(events.size())) break;
      }
      finish_completed();
      wait_for_events();
    });
  }

  // Tells libcurl what epoll found on one of its sockets.
  void act_on(const epoll_event& event, int& running) {
    const std::uint32_t got = event.events;
    int flags = 0;
    if (got & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
    if (got & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (got & EPOLLERR) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, event.data.fd, flags, &running);
  }

  void watch(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // Milliseconds until libcurl's timer is due, rounded up; the idle wait when none is set.
  int wait_ms() const {
    if (!deadline_) return IDLE_POLL_MS;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, IDLE_POLL_MS));
  }

  void run() {
    std::array<epoll_event, 256> events;
    int running = 0;
    for (;;) {
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms());
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count = 0;
          [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
          start_queued();
          continue;
        }
        act_on(events[i], running);
      }
      if (deadline_ && Clock::now() >= *deadline_) {
        deadline_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      finish_completed();
    }
  }
#endif

  void start_queued() {
    std::vector<std::unique_ptr<Transfer>> arrived;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(queue_);
    }
    for (std::unique_ptr<Transfer>& transfer : arrived) start(std::move(transfer));
  }

  void start(std::unique_ptr<Transfer> transfer) {
    CURL* easy = transfer->easy();
    const CURLMcode added = curl_multi_add_handle(multi_, easy);
    if (added != CURLM_OK) {
      Transfer& refused = *transfer;
      refused.deliver(std::move(transfer),
                      std::make_exception_ptr(TransportError(std::string("libcurl could not start a transfer: ") +
                                                             curl_multi_strerror(added))),
                      HttpResult{});
      return;
    }
    running_.emplace(easy, std::move(transfer));
  }

  void finish_completed() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message is invalid once its handle leaves the multi handle: read it first.
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto found = running_.find(easy);
      if (found == running_.end()) continue;
      // A connection that found no descriptor is tried once more, once idle ones are freed.
      if (lacked_descriptor(easy, code) && found->second->take_retry()) {
        DescriptorBudget::process().release();
        if (curl_multi_add_handle(multi_, easy) == CURLM_OK) continue;
      }
      auto done = running_.extract(found);
      Transfer::finish(std::move(done.mapped()), code);
    }
  }

  using Clock = std::chrono::steady_clock;
  CURLM* const multi_;
#ifndef _WIN32
  const int epoll_;
  const int wake_;
  std::optional<Clock::time_point> deadline_;  // libcurl's timer; the driving thread's own
  // Set by host_on: the hosting loop's wait for epoll_ (on a descriptor of its own) and the
  // loop's timer that stands for libcurl's.
  std::unique_ptr<asio::posix::stream_descriptor> watch_;
  std::unique_ptr<asio::steady_timer> timer_;
#endif
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> queue_;  // guarded by mutex_
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;  // the driving thread's own
};

AsyncHttp::AsyncHttp() {
  // Every driver is made before any loop starts, so a set-up that fails part-way leaves no
  // descriptor and no thread behind, and the next call can try again.
  std::array<std::unique_ptr<Driver>, DRIVERS> made;
  for (std::unique_ptr<Driver>& driver : made) driver = std::make_unique<Driver>();
  for (std::size_t i = 0; i < DRIVERS; ++i) {
    drivers_[i] = made[i].release();
    drivers_[i]->launch();
  }
}

AsyncHttp& AsyncHttp::instance() {
  static AsyncHttp* const http = [] {
    init_curl();
    try {
      return DescriptorBudget::process().with_descriptor([] { return new AsyncHttp; });
    } catch (const OutOfDescriptors& e) {
      throw TransportError(e.what());
    }
  }();
  return *http;
}

AsyncHttp::Driver* AsyncHttp::loop_driver(const asio::any_io_executor& awaiting) {
#ifdef _WIN32
  (void)awaiting;
  return nullptr;
#else
  if (!is_this_threads_loop(awaiting)) return nullptr;
  // The loop's own handle, made by its thread at its first call; a loop never ends, so the
  // handle lives as long. Made again at a later call when the set-up failed.
  thread_local Driver* hosted = nullptr;
  if (hosted == nullptr) {
    try {
      auto made = std::make_unique<Driver>();
      made->host_on(*this_thread_pipeline_loop());
      hosted = made.release();
    } catch (const std::exception&) {
      return nullptr;  // the shared drivers carry the call
    }
  }
  return hosted;
#endif
}

boost::asio::awaitable<HttpResult> AsyncHttp::post(HttpPost request) {
  // Sets the transfer up on the caller's thread and starts it there when the caller runs on a
  // pipeline loop, or queues it for a shared driver; a set-up failure completes the caller at
  // once, through its executor like any other outcome.
  auto initiation = [this](auto&& handler, HttpPost post) {
    using Handler = std::decay_t<decltype(handler)>;
    std::unique_ptr<Transfer> transfer;
    Driver* hosted = nullptr;
    try {
      hosted = loop_driver(asio::get_associated_executor(handler));
      transfer = std::make_unique<TransferFor<Handler>>(std::move(post), handler);
    } catch (...) {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), error = std::current_exception()]() mutable {
        std::move(handler)(error, HttpResult{});
      });
      return;
    }
    if (hosted != nullptr) {
      hosted->start_here(std::move(transfer));
      return;
    }
    drivers_[next_driver_.fetch_add(1, std::memory_order_relaxed) % drivers_.size()]->submit(std::move(transfer));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, HttpResult)>(
      std::move(initiation), asio::use_awaitable, std::move(request));
}

}  // namespace npc
