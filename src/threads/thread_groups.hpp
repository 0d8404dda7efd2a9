#pragma once
// Every long-lived thread of the service, by group. Besides these, only short-lived threads run:
// libcurl's resolver starts one for each host name it looks up, and the SQLite catalogue's check
// of its index of pairs (CatalogueIndex, at start-up or at a listing after a failed index write)
// reads the changed stores' files on up to 7 helper threads beside its caller, joined before it
// returns.
//
//   serving thread          1      The thread that calls serve() (the program's main thread) and
//                                  runs the serving io_context on it: accepts connections, reads
//                                  requests, routes them, writes answers. Blocks only in the
//                                  io_context's wait for events. Not made here: serve() lends it.
//   pipeline loops          one per core, 2 to 16 (a core: one of the process's CPU affinity)
//                                  An event loop each (an io_context run by one thread): the
//                                  dialogue routes' handlers (/save's but on Windows), each
//                                  request on one loop from start to end: reading the body, building prompts and
//                                  JSON, searching a pair's memories (scanning its first piece),
//                                  and the sends and receives of the model calls it makes there.
//                                  Compute; they await model calls, store opens and commits
//                                  without holding a thread. The only blocking: a store's lock
//                                  while another thread holds it.
//   worker pool             256    The dialogue routes' store opens and durable commits (on
//                                  Windows /save's handler whole, its open and its commit
//                                  blocking in place), the inspector's routes (their store reads, and the
//                                  blocking embedding call of its search) and the operators'
//                                  routes (the readiness probe, the metrics page, an erasure,
//                                  which waits for the requests holding its store). Block on
//                                  those opens, commits, reads, calls and waits.
//   outbound-call drivers   4      AsyncHttp's libcurl multi handles, one endless loop each: every
//                                  send and receive of the model calls made off the pipeline
//                                  loops (all of them on Windows), TLS included. Block only in
//                                  epoll_wait.
//   scan threads            one per core, at least 3
//                                  The pieces of a large store's vector scan beyond the one its
//                                  caller scans itself. Only compute.
//
// Every group here is made on first use, or all at once by start_thread_groups(), and never
// destroyed: at exit, calls still in flight must not be joined (they may wait on the network for
// minutes), and every stored memory is already durable. All functions here are thread-safe.
#include <chrono>
#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace npc {

// Number of worker threads: each blocks for the length of one commit or store read, so this
// bounds the durable commits in flight. A disk's commits per second keep growing with the
// commits waiting at once on different files (one flush serves them all), up to hundreds: with
// fewer threads than the pairs saving at once, saves queue for a thread instead of the disk.
inline constexpr std::size_t WORKER_THREADS = 256;

// Number of outbound-call driver threads, one per multi handle of AsyncHttp: at thousands of
// model calls a second, one thread cannot carry every send and receive.
inline constexpr std::size_t OUTBOUND_DRIVER_THREADS = 4;

// The fewest scan threads: enough for the pieces of one split scan besides its caller's own.
inline constexpr std::size_t MIN_SCAN_THREADS = 3;

// The number of pipeline loops, fixed for the process's life.
std::size_t pipeline_loop_count();

// Pipeline loop `index` (below pipeline_loop_count()): an io_context that one thread of its
// own runs for good. Whatever runs there runs one handler at a time, as on a strand.
boost::asio::io_context& pipeline_loop(std::size_t index);

// The index of the loop with the fewest request tasks in flight (PipelineTaskTicket), the
// first of equals: under light load every request lands on the first loop, whose thread and
// kept-alive model connections stay warm; under load they spread over all loops.
std::size_t least_busy_pipeline_loop();

// The pipeline loop the calling thread runs, or null off the pipeline loops.
boost::asio::io_context* this_thread_pipeline_loop();

// True when `executor` runs on the pipeline loop that the calling thread runs: work posted
// there from here stays on this thread, with no hand-off and no wake-up.
bool is_this_threads_loop(const boost::asio::any_io_executor& executor);

boost::asio::thread_pool& worker_pool();

// Exactly OUTBOUND_DRIVER_THREADS threads for the drivers' endless loops: each driver posts its
// loop here once and keeps its thread for good. Nothing else may run here: it would wait forever.
boost::asio::thread_pool& outbound_driver_threads();

// For split scans' pieces, which only compute: a piece must not wait on anything.
boost::asio::thread_pool& scan_threads();

// Makes every group above now, at start-up, rather than on its first use by a request.
void start_thread_groups();

// Returns once every task that run_on_pipeline_threads or run_request_on_pool started has
// handed its result back to its caller's executor, and every pipeline loop and every worker
// thread has then finished the handler it was running (or after `limit`, when that has not happened by then). Call it
// after the serving io_context has stopped and before it is destroyed: a task still waiting on
// a model when the context stopped later posts its result there, and a finished task can still
// be letting go of that context's executor on one of those threads.
//
// The other groups never hold the serving context: the drivers hand a call's outcome to the
// executor that awaits it (a pipeline loop or a worker), and a scan's caller waits for its
// pieces. The drivers could not be settled anyway: their loops never end.
void settle_thread_groups(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Counts one request's task of run_on_pipeline_threads or run_request_on_pool as in flight,
// for settle_thread_groups, and for least_busy_pipeline_loop() on the pipeline loop `loop`
// when it runs on one, for as long as it lives. Move-only.
class PipelineTaskTicket {
 public:
  static constexpr std::size_t NO_LOOP = static_cast<std::size_t>(-1);
  explicit PipelineTaskTicket(std::size_t loop = NO_LOOP);
  PipelineTaskTicket(PipelineTaskTicket&& other) noexcept
      : loop_(other.loop_), held_(std::exchange(other.held_, false)) {}
  PipelineTaskTicket& operator=(PipelineTaskTicket&&) = delete;
  ~PipelineTaskTicket();

 private:
  std::size_t loop_;
  bool held_ = true;
};

}  // namespace npc
