#pragma once
// ChildProcess: a program the benchmark starts and stops, with its output in files.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace npc::load {

// What to start. A plain value type.
struct ChildCommand {
  std::filesystem::path program;                             // absolute, or relative to the caller's directory
  std::vector<std::string> arguments;                        // without the program name
  std::filesystem::path working_directory;                   // empty: the caller's
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of the caller's environment
  std::filesystem::path stdout_file;                         // created or truncated; empty: /dev/null
  std::filesystem::path stderr_file;                         // created or truncated; empty: /dev/null
};

// One running child process. Not thread-safe: use it from one thread. The child gets SIGTERM
// when the benchmark's process ends, however it ends, so no child outlives a killed benchmark.
// The destructor stops the child (see stop) if it still runs.
class ChildProcess {
 public:
  // Starts the program. Throws std::runtime_error when it cannot be started: the program is
  // missing or not executable, the working directory is missing, or a file cannot be opened.
  static std::unique_ptr<ChildProcess> start(const ChildCommand& command);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Returns the exit description ("exited with status 3", "killed by signal 9") once the
  // child has ended, nullopt while it runs. Never blocks.
  std::optional<std::string> ended();

  // Sends SIGTERM and waits up to `grace` for the child to end, then sends SIGKILL and reaps
  // it. Does nothing when it has ended already.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<std::string> ended_;
};

}  // namespace npc::load
