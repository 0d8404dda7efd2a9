#include "nginx_anchor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "child_process.hpp"
#include "proc_stats.hpp"

namespace npc::load {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A chat completion request of the size the service's analyses send.
constexpr const char* ANCHOR_BODY =
    R"({"model":"gpt-4-turbo","response_format":{"type":"json_object"},"messages":[{"role":"user","content":)"
    R"("Analyse this line of a game's dialogue and answer with a JSON object of its emotion, importance, type )"
    R"(and tags. Line: I found a rusty key under the bridge, and the old miller says it opens the chapel."}]})";

bool accepts_connections(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The processes of nginx: its master and the workers it forked.
std::vector<pid_t> nginx_processes(pid_t master) {
  std::vector<pid_t> pids{master};
  // The kernel lists child pids here separated by spaces. If the file cannot be opened, the loop
  // reads nothing and only the master is returned.
  std::ifstream children("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
  for (pid_t child = 0; children >> child;) pids.push_back(child);
  return pids;
}

std::optional<double> cpu_seconds_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) {
    const std::optional<double> seconds = process_cpu_seconds(pid);
    // One unreadable process voids the whole sum, so a partial total is never taken for nginx's
    // full CPU time.
    if (!seconds) return std::nullopt;
    total += *seconds;
  }
  return total;
}

// Text beyond 511 characters is cut off. The values go through C varargs, so each must match its
// format specifier and a std::string cannot be passed.
std::string printf_string(const char* format, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

}  // namespace

// Cores are CPU seconds per wall second, so dividing by requests per second leaves CPU seconds per
// request: 0.5 cores at 10000 req/s gives 50 us. Without a CPU figure or any throughput there is
// no value.
std::optional<double> AnchorRow::cpu_us_per_request() const {
  if (!nginx_cores || result.throughput() <= 0) return std::nullopt;
  return *nginx_cores * 1e6 / result.throughput();
}

std::string anchor_configuration(const AnchorSetup& setup) {
  // Absolute, because nginx resolves relative paths against its own prefix rather than the
  // caller's current directory.
  const std::string dir = fs::absolute(setup.work_dir).string();
  std::ostringstream out;
  // With "daemon off" the started process stays the master, so the child's pid remains the right
  // root for finding workers and for stopping nginx.
  out << "daemon off;\n"
      << "user root;\n"
      << "worker_processes " << setup.workers << ";\n"
      << "pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log warn;\n"
      << "events { worker_connections 8192; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << dir << "/body;\n"
      << "  proxy_temp_path " << dir << "/proxy;\n"
      << "  upstream stand_in {\n"
      << "    server 127.0.0.1:" << setup.stand_in_port << ";\n"
      << "    keepalive 1024;\n"
      << "    keepalive_requests 1000000;\n"
      << "  }\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << setup.listen_port << " reuseport backlog=4096;\n"
      << "    keepalive_requests 1000000;\n"
      << "    keepalive_timeout 120s;\n"
      << "    location / {\n"
      << "      proxy_pass http://stand_in;\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
  return out.str();
}

AnchorRow run_nginx_anchor(const AnchorSetup& setup, std::size_t clients, RunPlan plan) {
  fs::create_directories(setup.work_dir);
  const fs::path config = fs::absolute(setup.work_dir / "nginx.conf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before nginx reads it.
  std::ofstream(config) << anchor_configuration(setup);

  ChildCommand command;
  command.program = setup.nginx;
  command.arguments = {"-p", fs::absolute(setup.work_dir).string(), "-e", (fs::absolute(setup.work_dir) / "error.log").string(),
                       "-c", config.string()};
  command.stdout_file = setup.work_dir / "nginx.out";
  command.stderr_file = setup.work_dir / "nginx.err";
  std::unique_ptr<ChildProcess> nginx = ChildProcess::start(command);
  // Polls every 20 ms for up to 10 seconds, and gives up early if nginx exits, for example over a
  // rejected configuration.
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); !accepts_connections(setup.listen_port);) {
    if (nginx->ended() || Clock::now() > deadline) {
      throw std::runtime_error("nginx did not start listening on 127.0.0.1:" + std::to_string(setup.listen_port) +
                               "; see " + (setup.work_dir / "error.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  plan.targets.assign(clients, "/v1/chat/completions");
  plan.body = [](std::size_t, std::size_t) { return std::string(ANCHOR_BODY); };
  plan.target = nullptr;
  struct Reading {
    Clock::time_point at;
    std::optional<double> nginx, stand_in;
  };
  Reading start, end;
  const auto read = [&] {
    return Reading{Clock::now(), cpu_seconds_of(nginx_processes(nginx->pid())), process_cpu_seconds(setup.stand_in_pid)};
  };
  // Both callbacks capture locals by reference, so they may run only while this function is
  // active.
  plan.at_window_start = [&] { start = read(); };
  plan.at_window_end = [&] { end = read(); };

  AnchorRow row;
  row.clients = clients;
  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), setup.listen_port);
  row.result = run_load(server, plan);
  // If neither callback ran, both times are equal, wall is 0 and the core figures stay empty.
  // Otherwise 1.5 CPU seconds over a 10 second window gives 0.15 cores.
  const double wall = std::chrono::duration<double>(end.at - start.at).count();
  if (start.nginx && end.nginx && wall > 0) row.nginx_cores = (*end.nginx - *start.nginx) / wall;
  if (start.stand_in && end.stand_in && wall > 0) row.stand_in_cores = (*end.stand_in - *start.stand_in) / wall;
  nginx->stop();
  return row;
}

std::string anchor_figure_line(const AnchorRow& row) {
  std::string line = printf_string("nginx anchor (keep-alive reverse proxy to the stand-in), N=%zu: %.1f proxied req/s",
                                   row.clients, row.result.throughput());
  // A value here implies that nginx_cores is set, so it can be dereferenced below. Halving spreads
  // the cost over the two exchanges: 50 us per request becomes 25 us each.
  if (const auto per_request = row.cpu_us_per_request()) {
    line += printf_string("; nginx %.2f cores = %.1f us CPU per proxied request (one exchange in, one out) = %.1f us "
                          "per HTTP exchange",
                          *row.nginx_cores, *per_request, *per_request / 2);
  }
  if (row.stand_in_cores) line += printf_string("; stand-in %.2f cores", *row.stand_in_cores);
  if (row.result.failures > 0) line += printf_string("; %zu requests failed", row.result.failures);
  return line;
}

}  // namespace npc::load
