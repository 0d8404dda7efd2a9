#pragma once
// The bridges that let a request's coroutine hand blocking work (store opens, durable commits,
// the inspector's store reads) to the worker pool and wait for it without holding a thread.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "threads/handoffs.hpp"
#include "threads/thread_groups.hpp"

namespace npc {

// True on a thread of the worker pool, where blocking work may run as it is.
inline bool on_worker_thread() { return worker_pool().get_executor().running_in_this_thread(); }

namespace detail {

// Runs `work()` where the awaiting coroutine runs. A coroutine of its own, so that `work` lives
// in its frame until it has run.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_in_place(Work work) {
  co_return work();
}

// Awaits the coroutine that `make_task()` returns where the awaiting coroutine runs, keeping
// `make_task` (whose captures that coroutine may refer to) alive in this frame meanwhile.
template <class MakeTask>
std::invoke_result_t<MakeTask&> await_in_place(MakeTask make_task) {
  co_return co_await make_task();
}

}  // namespace detail

// Runs `work()` on a worker thread and resumes the calling coroutine on its own executor with
// the result; a caller already on a worker thread runs it there, without a hand-off. An
// exception thrown by `work` is rethrown in the caller. `work` must not touch state that the
// serving thread owns. Not itself a coroutine: `work` moves straight into the spawned task
// (GCC 12 mishandles by-value lambda parameters of coroutines).
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_on_pool(Work work) {
  using Result = std::invoke_result_t<Work&>;
  if (on_worker_thread()) return detail::run_in_place(std::move(work));
  count_handoffs(2);  // to a worker, and back to the caller with the result
  return boost::asio::co_spawn(
      worker_pool().get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

// As run_on_pool, for a coroutine: runs the coroutine that `make_task()` returns on the worker
// pool, where it may block between its waits, and resumes the caller on its own executor with
// its result; a caller already on a worker thread awaits it in place. The coroutine must not
// start concurrent branches on its executor: the pool is not a strand.
template <class MakeTask>
auto run_task_on_pool(MakeTask make_task) -> std::invoke_result_t<MakeTask&> {
  if (on_worker_thread()) return detail::await_in_place(std::move(make_task));
  count_handoffs(2);  // to a worker, and back to the caller with the result
  return boost::asio::co_spawn(worker_pool().get_executor(), std::move(make_task), boost::asio::use_awaitable);
}

}  // namespace npc
