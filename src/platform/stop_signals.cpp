#include "platform/stop_signals.hpp"

#include <memory>

#include <boost/asio/post.hpp>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#else
#include <csignal>

#include <boost/asio/signal_set.hpp>
#endif

namespace npc {

#ifdef _WIN32

namespace {

struct StopRequest {
  boost::asio::io_context* ioc = nullptr;
  std::function<void()> stop;
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;  // guarded by mutex
};

StopRequest& request() {
  static auto* state = new StopRequest;  // never destroyed: the handler may run at exit
  return *state;
}

// Runs on a thread the system starts for the event. Returning TRUE marks the event handled; after
// a close, log-off or shut-down event the system ends the process once this returns, so it waits
// for the stop (the 5 s grace fits within the system's own time-out).
BOOL WINAPI on_console_event(DWORD event) {
  StopRequest& state = request();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (!state.requested.exchange(true)) boost::asio::post(*state.ioc, [&state] { state.stop(); });
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    std::unique_lock lock(state.mutex);
    state.done.wait(lock, [&state] { return state.finished; });
  }
  return TRUE;
}

}  // namespace

void on_stop_request(boost::asio::io_context& ioc, std::function<void()> stop) {
  StopRequest& state = request();
  state.ioc = &ioc;
  state.stop = std::move(stop);
  ::SetConsoleCtrlHandler(&on_console_event, TRUE);
}

void stopped() {
  StopRequest& state = request();
  {
    std::lock_guard lock(state.mutex);
    state.finished = true;
  }
  state.done.notify_all();
}

#else

void on_stop_request(boost::asio::io_context& ioc, std::function<void()> stop) {
  // Lives as long as the process: the context is never destroyed either.
  auto* signals = new boost::asio::signal_set(ioc, SIGINT, SIGTERM);
  signals->async_wait([stop = std::move(stop)](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
}

void stopped() {}

#endif

}  // namespace npc
