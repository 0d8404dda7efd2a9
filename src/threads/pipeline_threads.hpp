#pragma once
// The bridge that runs a dialogue request's pipeline on the pipeline threads, so that the
// serving thread only reads requests and writes answers.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "threads/thread_groups.hpp"

namespace npc {

// Runs the coroutine that `make_task()` returns on a strand of its own over the pipeline
// threads and resumes the calling coroutine on its own executor with its result, or rethrows
// there what it threw. On the strand, the task and everything it starts on its own executor
// (run_all's branches, timers, completions of model calls) run one at a time, as on a single
// thread, while other tasks run in parallel. What the task touches beyond its own frame must be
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
  using Task = std::invoke_result_t<MakeTask&>;
  auto counted = [make_task = std::move(make_task), ticket = PipelineTaskTicket{}]() mutable -> Task {
    return make_task();
  };
  return boost::asio::co_spawn(boost::asio::make_strand(pipeline_threads()), std::move(counted),
                               boost::asio::use_awaitable);
}

}  // namespace npc
