#include "threads/thread_groups.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace npc {
namespace {

std::atomic<std::size_t> tasks_in_flight{0};

// The cores the process may run on: those of its CPU affinity where the system has one (as
// taskset or a container's cpuset leaves it), which hardware_concurrency() does not see. More
// compute threads than that only take turns on the same cores, each turn a context switch.
unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cores));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned pipeline_thread_count() {
  static const unsigned count = std::clamp(usable_cores(), 2u, 16u);
  return count;
}

std::size_t scan_thread_count() {
  // One per core, so that scans of many pairs at once share them all.
  return std::max<std::size_t>(MIN_SCAN_THREADS, usable_cores());
}

// Holds every thread of `pool` (`threads` of them) at once, which each can only do once it has
// left what it ran before; gives up waiting at `deadline`.
void settle(boost::asio::thread_pool& pool, std::size_t threads, std::chrono::steady_clock::time_point deadline) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  for (std::size_t i = 0; i < threads; ++i) {
    boost::asio::post(pool, [gate] {
      std::unique_lock lock(gate->mutex);
      ++gate->arrived;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
    });
  }
  std::unique_lock lock(gate->mutex);
  gate->changed.wait_until(lock, deadline, [&] { return gate->arrived == threads; });
  gate->open = true;
  gate->changed.notify_all();
}

}  // namespace

// Each pool is leaked on purpose (see the header): a static pointer, never deleted.

boost::asio::thread_pool& pipeline_threads() {
  static auto* pool = new boost::asio::thread_pool(pipeline_thread_count());
  return *pool;
}

boost::asio::thread_pool& worker_pool() {
  static auto* pool = new boost::asio::thread_pool(WORKER_THREADS);
  return *pool;
}

boost::asio::thread_pool& outbound_driver_threads() {
  static auto* pool = new boost::asio::thread_pool(OUTBOUND_DRIVER_THREADS);
  return *pool;
}

boost::asio::thread_pool& scan_threads() {
  static auto* pool = new boost::asio::thread_pool(scan_thread_count());
  return *pool;
}

void start_thread_groups() {
  // The first timer made on a pool brings its timer service, which holds an epoll, a timer and
  // an event descriptor for good: made here for the two pools whose requests wait on timers, so
  // that the descriptors the service holds do not grow with the first request of each kind.
  boost::asio::steady_timer on_pipeline_threads(pipeline_threads());
  boost::asio::steady_timer on_workers(worker_pool());
  outbound_driver_threads();
  scan_threads();
}

PipelineTaskTicket::PipelineTaskTicket() { tasks_in_flight.fetch_add(1, std::memory_order_relaxed); }

PipelineTaskTicket::~PipelineTaskTicket() {
  if (held_) tasks_in_flight.fetch_sub(1, std::memory_order_release);
}

void settle_thread_groups(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Only shutdown waits here, so polling is cheaper than signalling on every request's end.
  while (tasks_in_flight.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  settle(pipeline_threads(), pipeline_thread_count(), deadline);
  settle(worker_pool(), WORKER_THREADS, deadline);
}

}  // namespace npc
