#pragma once
// ServiceHarness: the model stand-in and the real service, started as child processes for one
// benchmark, with the service in its own working directory.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "child_process.hpp"

namespace npc::load {

// The address the service listens on, and its port unless NPC_RECALL_PORT names another; a
// second instance on the same host takes the next one.
inline constexpr const char* SERVICE_ADDRESS = "127.0.0.1";
inline constexpr unsigned short SERVICE_PORT = 7777;
inline constexpr unsigned short SECOND_SERVICE_PORT = 7778;

// Throws std::runtime_error, saying what to do, when 127.0.0.1:`port` cannot be bound (another
// service or program holds it).
void require_service_port_free(unsigned short port = SERVICE_PORT);

// Where the harness finds its programs and puts its files. A plain value type.
struct HarnessSetup {
  std::filesystem::path service;    // the npc-recall binary
  std::filesystem::path fake_llm;   // the npc-recall-fake-llm binary
  std::filesystem::path work_dir;   // the service's working directory (must exist)
  int delay_ms = 50;
  int dimension = 1536;
  // When set, the service runs under this hard (and soft) descriptor limit, through prlimit.
  std::optional<unsigned> descriptor_limit{};
  std::vector<std::pair<std::string, std::string>> service_environment{};  // set for the service only
  int piece_ms = 0;  // the stand-in's time between the pieces of a reply
  unsigned short port = SERVICE_PORT;  // given to the service as NPC_RECALL_PORT
};

// The two running children. Not thread-safe. The destructor stops the service, then the
// stand-in.
class ServiceHarness {
 public:
  // Starts the stand-in on a free port and waits until it listens, then starts the service in
  // setup.work_dir with OPENAI_BASE_URL and OLLAMA_HOST pointing at the stand-in, and waits
  // until it (and not another program) listens on 127.0.0.1:setup.port. The children's standard
  // output and error go to files in work_dir (fake-llm.out, fake-llm.err, service.out,
  // service.err). Throws std::runtime_error, with the child's last error lines, when either
  // fails to start in time.
  explicit ServiceHarness(const HarnessSetup& setup);
  ~ServiceHarness();
  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  pid_t service_pid() const { return service_->pid(); }
  pid_t fake_llm_pid() const { return fake_->pid(); }
  unsigned short fake_llm_port() const { return fake_port_; }

  // Returns a description of how the service ended, or empty while it runs.
  std::string service_ended();

  // The last `lines` lines of the service's standard error, for failure reports.
  std::string service_errors(std::size_t lines = 10) const;

  // Stops both children (service first). Safe to call more than once.
  void stop();

 private:
  HarnessSetup setup_;
  std::unique_ptr<ChildProcess> fake_;
  std::unique_ptr<ChildProcess> service_;
  unsigned short fake_port_ = 0;
};

// The last `lines` lines of a text file; empty when it cannot be read.
std::string tail_of_file(const std::filesystem::path& file, std::size_t lines);

}  // namespace npc::load
