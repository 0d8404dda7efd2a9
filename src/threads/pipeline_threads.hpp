#pragma once
// The bridges that run a dialogue request's handler away from the serving thread (on the
// pipeline threads, or on the worker pool), so that the serving thread only reads requests and
// writes answers.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "threads/handoffs.hpp"
#include "threads/thread_groups.hpp"

namespace npc {

namespace detail {

// Spawns the task that `make_task()` returns on `executor`, holding a ticket (of pipeline loop
// `loop`, if it is one) until its result has been handed back to the caller's executor.
template <class Executor, class MakeTask>
auto spawn_request(Executor executor, MakeTask make_task, std::size_t loop = PipelineTaskTicket::NO_LOOP) {
  using Task = std::invoke_result_t<MakeTask&>;
  auto counted = [make_task = std::move(make_task), ticket = PipelineTaskTicket{loop}]() mutable -> Task {
    return make_task();
  };
  count_handoffs(2);  // to the task's group, and back to the caller with the result
  return boost::asio::co_spawn(executor, std::move(counted), boost::asio::use_awaitable);
}

}  // namespace detail

// Runs the coroutine that `make_task()` returns on the least busy pipeline loop and resumes the
// calling coroutine on its own executor with its result, or rethrows there what it threw. On
// the loop, the task and everything it starts on its own executor (run_all's branches, timers,
// completions of model calls) run one at a time, on the loop's one thread, while tasks on the
// other loops run in parallel. What the task touches beyond its own frame must be
// safe to use from another thread, and must outlive the caller's wait. Not a coroutine itself,
// so `make_task` moves straight into the spawned task (GCC 12 mishandles by-value lambda
// parameters of coroutines). The task counts as in flight, for settle_thread_groups, until
// its result has been handed to the caller's executor: its ticket sits in the function object,
// which the spawned task keeps until then.
//
// A pipeline holds a thread only while it computes: it waits for model calls on AsyncHttp and
// for durable commits on the worker pool without holding one, so the pipeline threads carry
// any number of pipelines in flight.
template <class MakeTask>
auto run_on_pipeline_threads(MakeTask make_task) {
  const std::size_t loop = least_busy_pipeline_loop();
  return detail::spawn_request(pipeline_loop(loop).get_executor(), std::move(make_task), loop);
}

// As run_on_pipeline_threads, on the worker pool instead of a loop: for a handler whose work
// between its waits is mostly blocking (a store's open, a durable commit) and that starts no
// concurrent branches (the pool is not a loop). On a worker, those run in place
// (worker_pool.hpp), without a hop to the workers and back.
template <class MakeTask>
auto run_request_on_pool(MakeTask make_task) {
  return detail::spawn_request(worker_pool().get_executor(), std::move(make_task));
}

}  // namespace npc
