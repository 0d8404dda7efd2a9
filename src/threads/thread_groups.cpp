#include "threads/thread_groups.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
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

constexpr std::size_t MAX_PIPELINE_LOOPS = 16;

unsigned pipeline_thread_count() {
  static const unsigned count = std::clamp(usable_cores(), 2u, static_cast<unsigned>(MAX_PIPELINE_LOOPS));
  return count;
}

thread_local boost::asio::io_context* running_loop = nullptr;

// The pipeline loops and the request tasks in flight on each. Made once, never destroyed.
struct PipelineLoops {
  PipelineLoops() : count(pipeline_thread_count()) {
    for (std::size_t i = 0; i < count; ++i) {
      loops[i] = new boost::asio::io_context(1);
      std::thread([loop = loops[i]] {
        running_loop = loop;
        auto work = boost::asio::make_work_guard(*loop);
        loop->run();  // never returns: the guard keeps it busy, and nothing stops it
      }).detach();
    }
  }

  const std::size_t count;
  std::array<boost::asio::io_context*, MAX_PIPELINE_LOOPS> loops{};
  std::array<std::atomic<std::size_t>, MAX_PIPELINE_LOOPS> in_flight{};
};

PipelineLoops& pipeline_loops() {
  static auto* loops = new PipelineLoops;
  return *loops;
}

std::size_t scan_thread_count() {
  // One per core, so that scans of many pairs at once share them all.
  return std::max<std::size_t>(MIN_SCAN_THREADS, usable_cores());
}

// Holds every thread of the executors that `post_gate` posts to (`threads` of them) at once,
// which each can only do once it has left what it ran before; gives up waiting at `deadline`.
template <class PostGate>
void settle(PostGate post_gate, std::size_t threads, std::chrono::steady_clock::time_point deadline) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  for (std::size_t i = 0; i < threads; ++i) {
    post_gate(i, [gate] {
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

std::size_t pipeline_loop_count() { return pipeline_loops().count; }

boost::asio::io_context& pipeline_loop(std::size_t index) { return *pipeline_loops().loops[index]; }

std::size_t least_busy_pipeline_loop() {
  PipelineLoops& loops = pipeline_loops();
  std::size_t best = 0;
  std::size_t fewest = loops.in_flight[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < loops.count && fewest > 0; ++i) {
    const std::size_t tasks = loops.in_flight[i].load(std::memory_order_relaxed);
    if (tasks < fewest) {
      best = i;
      fewest = tasks;
    }
  }
  return best;
}

boost::asio::io_context* this_thread_pipeline_loop() { return running_loop; }

bool is_this_threads_loop(const boost::asio::any_io_executor& executor) {
  if (running_loop == nullptr || !executor) return false;
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  return &context == static_cast<boost::asio::execution_context*>(running_loop);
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
  for (std::size_t i = 0; i < pipeline_loop_count(); ++i) boost::asio::steady_timer on_loop(pipeline_loop(i));
  boost::asio::steady_timer on_workers(worker_pool());
  outbound_driver_threads();
  scan_threads();
}

PipelineTaskTicket::PipelineTaskTicket(std::size_t loop) : loop_(loop) {
  tasks_in_flight.fetch_add(1, std::memory_order_relaxed);
  if (loop_ != NO_LOOP) pipeline_loops().in_flight[loop_].fetch_add(1, std::memory_order_relaxed);
}

PipelineTaskTicket::~PipelineTaskTicket() {
  if (!held_) return;
  if (loop_ != NO_LOOP) pipeline_loops().in_flight[loop_].fetch_sub(1, std::memory_order_relaxed);
  tasks_in_flight.fetch_sub(1, std::memory_order_release);
}

void settle_thread_groups(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Only shutdown waits here, so polling is cheaper than signalling on every request's end.
  while (tasks_in_flight.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  settle([](std::size_t i, auto gate) { boost::asio::post(pipeline_loop(i), std::move(gate)); }, pipeline_loop_count(),
         deadline);
  settle([](std::size_t, auto gate) { boost::asio::post(worker_pool(), std::move(gate)); }, WORKER_THREADS, deadline);
}

}  // namespace npc
