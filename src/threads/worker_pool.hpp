#pragma once
// The bridges that let a request's coroutine hand blocking work (durable commits, the
// inspector's store reads) to the worker pool and wait for it without holding a thread.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "threads/thread_groups.hpp"

namespace npc {

// Runs `work()` on a worker thread and resumes the calling coroutine on its own executor with
// the result. An exception thrown by `work` is rethrown in the caller. `work` must not touch
// state that the serving thread owns. Not itself a coroutine: `work` moves straight into the
// spawned task (GCC 12 mishandles by-value lambda parameters of coroutines).
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_pool(Work work) {
  using Result = std::invoke_result_t<Work&>;
  return boost::asio::co_spawn(
      worker_pool().get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

// As run_on_pool, for a coroutine: runs the coroutine that `make_task()` returns on the worker
// pool, where it may block between its waits, and resumes the caller on its own executor with
// its result. The coroutine must not start concurrent branches on its executor: the pool is
// not a strand.
template <class MakeTask>
auto run_task_on_pool(MakeTask make_task) {
  return boost::asio::co_spawn(worker_pool().get_executor(), std::move(make_task), boost::asio::use_awaitable);
}

}  // namespace npc
