#pragma once
// The nginx anchor: nginx as a keep-alive reverse proxy in front of the model stand-in, driven
// by the same load clients as the service, so that the service's CPU per request can be read
// beside the price of plain HTTP exchanges on the same machine in the same run.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "load_driver.hpp"

namespace npc::load {

// What one anchor run measured. A plain value type.
struct AnchorRow {
  std::size_t clients = 0;
  RunResult result;
  std::optional<double> nginx_cores;     // CPU seconds of nginx (master and workers) per wall second
  std::optional<double> stand_in_cores;  // the same of the stand-in

  // nginx's CPU time per proxied request (one exchange in, one out), in microseconds.
  std::optional<double> cpu_us_per_request() const;
};

// Where and how the anchor runs. A plain value type.
struct AnchorSetup {
  std::filesystem::path nginx;          // the nginx program
  std::filesystem::path work_dir;       // made if missing: its configuration, logs and temporary files
  unsigned short listen_port = 7779;    // nginx listens on 127.0.0.1 here
  unsigned short stand_in_port = 0;     // the running stand-in, on 127.0.0.1
  pid_t stand_in_pid = 0;
  unsigned workers = 1;                 // nginx's worker processes
};

// The nginx configuration of the anchor: `workers` workers, no access log, one upstream (the
// stand-in) with kept-alive connections, every path proxied to it over HTTP/1.1.
std::string anchor_configuration(const AnchorSetup& setup);

// Starts nginx with the anchor's configuration, posts a chat completion request through it
// from `plan`'s clients (its targets and bodies are set here), measures nginx's and the
// stand-in's CPU over the window, and stops nginx. Throws std::runtime_error when nginx does
// not start listening.
AnchorRow run_nginx_anchor(const AnchorSetup& setup, std::size_t clients, RunPlan plan);

// The figure line of `row`: throughput, nginx's CPU per proxied request, failures.
std::string anchor_figure_line(const AnchorRow& row);

}  // namespace npc::load
