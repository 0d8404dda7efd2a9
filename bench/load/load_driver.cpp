/*
 * Drives HTTP load as one coroutine per client, spread over a few io_contexts that each run on a
 * thread of their own. Every client loops over connecting, sending one request and waiting for its
 * answer, and writes only to its own result slot. The calling thread meanwhile acts as the
 * monitor: it opens and closes the measured window and raises a stop flag that clients look at
 * between requests. Time points and server lists are fixed before the threads start, so only the
 * flag and two counters need to be atomic. Results are merged after the join.
 */
#include "load_driver.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace npc::load {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Network errors come back as the first element of a tuple instead of being thrown, so a failed
// operation can be counted and the client's loop can go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kConnectAttempts = 3;  // a client whose connects fail this often in a row gives up

// State the clients and the monitoring thread share during one run.
struct Shared {
  std::vector<tcp::endpoint> servers;
  std::vector<std::string> hosts;  // the Host header of each server
  // Borrowed from the caller of run_load, which joins every thread before it returns, so the
  // pointer outlives its users.
  const RunPlan* plan = nullptr;
  Clock::time_point started, window_start, hard_end;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> below_minimum{0};  // clients that have not started min_requests measured requests
  std::atomic<std::size_t> running{0};
};

// What one client saw; merged into the RunResult after the run.
struct ClientResult {
  std::vector<double> latencies_ms;
  // May also hold answers that came after the window closed; the merge in run_load filters those
  // out.
  std::vector<Clock::time_point> answered_at;  // arrival of each 200 answer since the window opened
  std::size_t requests = 0, measured = 0, ok = 0, failures = 0;
  std::map<std::string, std::size_t> failure_kinds;
  void fail(const std::string& kind) {
    ++failures;
    ++failure_kinds[kind];
  }
};

// Suspends only the calling coroutine; other clients on the same io_context keep running.
asio::awaitable<void> pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> client(Shared& shared, std::size_t index, ClientResult& out) {
  const RunPlan& plan = *shared.plan;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  int failed_connects = 0;
  bool counted_as_done = false;
  // Takes this client out of below_minimum at most once, however often it is called. A second
  // decrement would let the unsigned counter reach zero too early or wrap around.
  auto leave_minimum = [&] {
    if (!counted_as_done) {
      counted_as_done = true;
      --shared.below_minimum;
    }
  };
  if (plan.min_requests == 0) leave_minimum();

  for (std::size_t sequence = 0;; ++sequence) {
    // Checked only between requests: one already in flight runs on until its answer, an error or
    // its timeout.
    if (shared.stop || Clock::now() >= shared.hard_end) break;
    if (plan.max_requests != 0 && out.measured >= plan.max_requests) break;
    // True on the first pass and after every dropped connection, so reconnecting needs no path of
    // its own. A failed connect also uses up a sequence number, since continue advances the loop.
    if (!stream.socket().is_open()) {
      stream.expires_after(std::chrono::seconds(5));
      auto [ec] = co_await stream.async_connect(shared.servers[index % shared.servers.size()], use_tuple);
      if (ec) {
        out.fail("connect: " + ec.message());
        stream.close();
        // Counts consecutive failures only, as a success resets it. With three attempts a client
        // pauses twice for 100 ms, then leaves.
        if (++failed_connects >= kConnectAttempts) break;
        co_await pause(std::chrono::milliseconds(100));
        continue;
      }
      failed_connects = 0;
      // Turns off Nagle's algorithm, which could hold back small writes and so inflate the
      // measured latencies.
      stream.socket().set_option(tcp::no_delay(true));
    }

    http::request<http::string_body> request{http::verb::post,
                                             plan.target ? plan.target(index, sequence) : plan.targets[index], 11};
    request.set(http::field::host, shared.hosts[index % shared.hosts.size()]);
    request.set(http::field::content_type, "application/json");
    request.keep_alive(true);
    request.body() = plan.body(index, sequence);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    request.prepare_payload();
    http::response<http::string_body> response;

    const auto sent = Clock::now();
    // Decided by the time of sending. A request sent in the warm-up and answered in the window
    // adds to throughput but not to the latencies.
    const bool measured = sent >= shared.window_start;
    // One deadline covers both the write and the read; when it passes, the pending operation
    // completes with an error.
    stream.expires_after(plan.request_timeout);
    auto [write_ec, written] = co_await http::async_write(stream, request, use_tuple);
    boost::system::error_code read_ec;
    if (!write_ec) {
      auto [ec, read] = co_await http::async_read(stream, buffer, response, use_tuple);
      read_ec = ec;
    }
    const auto answered = Clock::now();
    ++out.requests;
    if (measured) ++out.measured;

    if (write_ec || read_ec) {
      out.fail(write_ec ? "write: " + write_ec.message() : "read: " + read_ec.message());
      stream.close();
      // Leftover bytes of a broken answer would otherwise be parsed as the start of the first
      // answer on the next connection.
      buffer.clear();
    } else if (response.result_int() != 200) {
      out.fail("status " + std::to_string(response.result_int()));
    } else {
      ++out.ok;
      if (measured) out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
      // Throughput counts every answer that arrives inside the window, also one whose
      // request started in the warm-up, so that the window has no gap at its start.
      if (answered >= shared.window_start) out.answered_at.push_back(answered);
    }
    if (!write_ec && !read_ec && !response.keep_alive()) stream.close();
    // Failed requests count towards the minimum too, so a server that answers only errors can't
    // hold the window open until the hard limit.
    if (measured && out.measured >= plan.min_requests) leave_minimum();
  }
  leave_minimum();  // a client that stopped early must not hold the window open
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  --shared.running;
}

}  // namespace

RunResult run_load(const tcp::endpoint& server, const RunPlan& plan) {
  return run_load(std::vector<tcp::endpoint>{server}, plan);
}

RunResult run_load(const std::vector<tcp::endpoint>& servers, const RunPlan& plan) {
  if (plan.targets.empty()) throw std::invalid_argument("a load run needs at least one client");
  if (servers.empty()) throw std::invalid_argument("a load run needs at least one server");
  const std::size_t clients = plan.targets.size();
  // At least one thread and no more than there are clients: 8 threads for 3 clients become 3, and
  // 0 threads become 1.
  const unsigned thread_count = std::max(1u, std::min<unsigned>(plan.threads, static_cast<unsigned>(clients)));

  Shared shared;
  shared.servers = servers;
  for (const tcp::endpoint& server : servers) shared.hosts.push_back("127.0.0.1:" + std::to_string(server.port()));
  shared.plan = &plan;
  shared.below_minimum = clients;
  shared.running = clients;
  // Sized once up front because each client keeps a reference to its element; growing the vector
  // later would leave those dangling.
  std::vector<ClientResult> results(clients);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned t = 0; t < thread_count; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));

  shared.started = Clock::now();
  shared.window_start = shared.started + plan.warmup;
  // The hard limit can't cut the planned window short: with a 3 s warm-up, a 10 s duration and a 5
  // s limit, the end is at 13 s.
  shared.hard_end = shared.started + std::max(plan.hard_limit, plan.warmup + plan.duration);
  const auto window_min_end = shared.window_start + plan.duration;
  for (std::size_t i = 0; i < clients; ++i) {
    // Clients are spawned before the threads start, because run() returns at once on a context
    // that has no work.
    asio::co_spawn(*contexts[i % thread_count], client(shared, i, results[i]), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });

  // Watch the clock from this thread: open the window, then close it once it has lasted
  // long enough and every client has reached its minimum (or all clients have stopped).
  auto wait_until = [&](auto condition) {
    while (!condition() && shared.running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  wait_until([&] { return Clock::now() >= shared.window_start; });
  if (plan.at_window_start) plan.at_window_start();
  // The window closes at the hard end, when its minimum length and every client's minimum are both
  // met, or when stop_when says so. wait_until also returns once no client is running.
  wait_until([&] {
    const auto now = Clock::now();
    return now >= shared.hard_end || (now >= window_min_end && shared.below_minimum == 0) ||
           (plan.stop_when && plan.stop_when());
  });
  // Taken before the flag is raised, so answers to requests still in flight fall outside the
  // window.
  const auto window_end = Clock::now();
  shared.stop = true;
  // Called before the join, so that what it reads isn't delayed by clients finishing their last
  // request.
  if (plan.at_window_end) plan.at_window_end();
  for (auto& thread : threads) thread.join();

  RunResult result;
  // Negative when all clients gave up during the warm-up; clamped to 0, for which throughput()
  // returns 0.
  result.window_seconds = std::max(0.0, std::chrono::duration<double>(window_end - shared.window_start).count());
  result.hit_hard_limit = window_end >= shared.hard_end;
  for (const ClientResult& one : results) {
    result.latencies_ms.insert(result.latencies_ms.end(), one.latencies_ms.begin(), one.latencies_ms.end());
    result.answered_in_window += static_cast<std::size_t>(
        std::count_if(one.answered_at.begin(), one.answered_at.end(), [&](auto at) { return at <= window_end; }));
    result.requests += one.requests;
    result.answered_ok += one.ok;
    result.failures += one.failures;
    for (const auto& [kind, count] : one.failure_kinds) result.failure_kinds[kind] += count;
  }
  return result;
}

}  // namespace npc::load
