#pragma once
// The load driver: N concurrent HTTP clients, each on its own keep-alive connection, sending
// requests back to back and timing every answer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace npc::load {

// What one run does. A plain value type.
struct RunPlan {
  // One entry per client: the request target it posts to (its own pair).
  std::vector<std::string> targets;
  // The JSON body of request number `sequence` of client `client`.
  std::function<std::string(std::size_t client, std::size_t sequence)> body;
  // When set, the target of request number `sequence` of client `client`, in place of the
  // client's entry in `targets` (a client that visits many pairs).
  std::function<std::string(std::size_t client, std::size_t sequence)> target;

  // Requests that start within `warmup` of the start are sent but not measured.
  std::chrono::milliseconds warmup{0};
  // The measured window lasts at least `duration`, and on until every client has started
  // `min_requests` requests inside it; then every client stops after its current request.
  std::chrono::milliseconds duration{0};
  std::size_t min_requests = 1;
  // A client stops once it has started this many measured requests (0: no limit).
  std::size_t max_requests = 0;
  // Whatever happens, no request starts after this much time from the start.
  std::chrono::milliseconds hard_limit{std::chrono::minutes(5)};
  // A request that takes longer fails, and its connection is dropped.
  std::chrono::milliseconds request_timeout{std::chrono::minutes(2)};
  // Client threads, each running an io_context with its share of the clients.
  unsigned threads = 2;

  // Called on the calling thread when the measured window opens and when it closes, e.g. to
  // read the service's CPU time. May be empty.
  std::function<void()> at_window_start;
  std::function<void()> at_window_end;
  // When set, polled while the window is open: the window closes as soon as it returns true,
  // however long it has lasted (another run beside this one has ended, say).
  std::function<bool()> stop_when;
};

// What one run measured. A plain value type.
struct RunResult {
  std::vector<double> latencies_ms;     // every measured request answered 200
  std::size_t answered_in_window = 0;   // 200 answers that arrived inside the window, whenever sent
  double window_seconds = 0;
  std::size_t requests = 0;             // every request sent, warm-up included
  std::size_t answered_ok = 0;          // every 200 answer, warm-up included
  std::size_t failures = 0;             // requests not answered 200, and failed connects
  std::map<std::string, std::size_t> failure_kinds;  // "status 500", "read: ...", "connect: ..."
  bool hit_hard_limit = false;

  double throughput() const { return window_seconds > 0 ? static_cast<double>(answered_in_window) / window_seconds : 0; }
};

// Runs `plan` against the HTTP server at `server` (Host header "127.0.0.1:<port>") and
// returns when every client has stopped. Never throws for a failed request or connection:
// those are counted in the result. Throws std::invalid_argument for a plan without targets.
RunResult run_load(const boost::asio::ip::tcp::endpoint& server, const RunPlan& plan);

// As above, with the clients spread over `servers`: client i talks to servers[i % size], as a
// game backend spreads its players over several instances. Throws std::invalid_argument also
// when `servers` is empty.
RunResult run_load(const std::vector<boost::asio::ip::tcp::endpoint>& servers, const RunPlan& plan);

}  // namespace npc::load
