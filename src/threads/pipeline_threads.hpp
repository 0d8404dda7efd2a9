#pragma once
// The threads that run the dialogue requests' pipelines, so that the serving thread only reads
// requests and writes answers.
#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace npc {

// The process-wide pool, made on first use with one thread per core (at least 2, at most 16)
// and never destroyed: pipelines may still be in flight at exit. Thread-safe.
//
// A pipeline holds a thread only while it computes (building and reading JSON, rendering
// prompts): it waits for model calls on AsyncHttp and for disk commits and scans on the worker
// pool without holding one, so these threads carry any number of pipelines in flight.
boost::asio::thread_pool& pipeline_threads();

// Returns once every task that run_on_pipeline_threads started has handed its result back to
// its caller's executor, and every pipeline thread and every worker thread has then finished
// the handler it was running (or after `limit`, when that has not happened by then). Call it
// after the serving io_context has stopped and before it is destroyed: a task still waiting on
// a model when the context stopped later posts its result there, and a finished task can still
// be letting go of that context's executor on one of those threads.
void settle_request_threads(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Counts one task of run_on_pipeline_threads as in flight for as long as it lives. Move-only.
class PipelineTaskTicket {
 public:
  PipelineTaskTicket();
  PipelineTaskTicket(PipelineTaskTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PipelineTaskTicket& operator=(PipelineTaskTicket&&) = delete;
  ~PipelineTaskTicket();

 private:
  bool held_ = true;
};

// Runs the coroutine that `make_task()` returns on a strand of its own over the pipeline
// threads and resumes the calling coroutine on its own executor with its result, or rethrows
// there what it threw. On the strand, the task and everything it starts on its own executor
// (run_all's branches, timers, completions of model calls) run one at a time, as on a single
// thread, while other tasks run in parallel. What the task touches beyond its own frame must be
// safe to use from another thread, and must outlive the caller's wait. Not a coroutine itself,
// so `make_task` moves straight into the spawned task (GCC 12 mishandles by-value lambda
// parameters of coroutines). The task counts as in flight, for settle_request_threads, until
// its result has been handed to the caller's executor: its ticket sits in the function object,
// which the spawned task keeps until then.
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
