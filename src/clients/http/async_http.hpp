#pragma once
// Asynchronous HTTP POST over a few libcurl multi handles: any number of exchanges in flight on
// a few threads, each awaited by a coroutine that does not hold a thread while it waits.
#include <array>
#include <atomic>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "clients/http/http_transport.hpp"
#include "threads/thread_groups.hpp"

namespace npc {

// Carries any number of HTTP POSTs at once on libcurl multi handles: a few shared ones, each
// driven by one thread of its own, which calls take in turn, and on Linux one for each pipeline
// loop, driven by that loop, for the calls awaited there. Thread-safe: post() may be called
// from any thread, any number of times at once.
//
// The exchanges take the same options as the blocking http_post() and share their multi
// handle's connection cache, so later calls to the same server skip the TCP and TLS handshakes.
// Under a descriptor limit, the connections each multi handle keeps open, in use or idle, take
// at most the model calls' share of it (platform/descriptor_budget.hpp), up to 1024 idle each;
// exchanges beyond it wait for a connection rather than fail. A connection's socket that found
// no descriptor is retried through the budget, whose releasers close idle store connections,
// and an exchange that failed for want of one is tried once more after such a release.
// A finished exchange's easy handle is reset and kept for a later one, which saves allocating a
// handle and its buffers per call.
class AsyncHttp {
 public:
  // Returns the process-wide instance, made on the first call, which starts each multi handle's
  // loop on an outbound-call driver thread (threads/thread_groups.hpp). It is never destroyed,
  // and those threads are not joined at exit, where exchanges may still wait on the network.
  // Throws TransportError when libcurl cannot be set up.
  static AsyncHttp& instance();

  // True where a pipeline loop drives the calls awaited on it with a multi handle of its own
  // (Linux); false where the shared drivers carry every call (Windows).
#ifdef _WIN32
  static constexpr bool LOOPS_DRIVE_THEIR_CALLS = false;
#else
  static constexpr bool LOOPS_DRIVE_THEIR_CALLS = true;
#endif

  AsyncHttp(const AsyncHttp&) = delete;
  AsyncHttp& operator=(const AsyncHttp&) = delete;

  // Starts `request` and completes on the awaiting coroutine's executor, which is kept busy
  // meanwhile, with the answer for any HTTP status. Throws TransportError when no complete
  // answer came (connect failure, time-out, dropped connection) or the exchange could not be
  // set up. An exchange once started runs to its end: it is not cancellable.
  boost::asio::awaitable<HttpResult> post(HttpPost request);

 private:
  class Driver;
  AsyncHttp();
  // The handle of the pipeline loop that the calling thread runs, when `awaiting` (the awaiting
  // coroutine's executor) runs there too; null otherwise, for a shared driver to carry the call.
  static Driver* loop_driver(const boost::asio::any_io_executor& awaiting);
  // One multi handle per driver thread: each loop keeps its thread for good, and every send
  // and receive (TLS included) is the driving thread's work.
  static constexpr std::size_t DRIVERS = OUTBOUND_DRIVER_THREADS;
  std::array<Driver*, DRIVERS> drivers_;
  std::atomic<std::size_t> next_driver_{0};
};

}  // namespace npc
