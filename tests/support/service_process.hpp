#pragma once
// Helpers of the tests that start the real service binary: reading its files, finding it on its
// port, building the environment it starts with, and the running process.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace npc::testing {

// The whole content of `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The whole number in the environment variable `name`, or `fallback` when it is unset or
// empty: the knobs of the crash rounds.
inline long from_environment(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

// True when something accepts a connection on 127.0.0.1:`port`.
inline bool port_answers(unsigned short port) {
  try {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// True when `pid` holds the socket listening on 127.0.0.1:`port` (and not some other process).
inline bool listens_on_port(pid_t pid, unsigned short port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string inode;
  std::istringstream table(read_file("/proc/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A") break;
    inode.clear();
  }
  if (inode.empty()) return false;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
    if (std::filesystem::read_symlink(fd.path(), ignored).string() == "socket:[" + inode + "]") return true;
  return false;
}

// This process's environment with `settings` ("NAME=value") in force: an inherited variable
// that `settings` names is dropped, since a program reads the first of two settings of a name.
inline std::vector<std::string> environment_with(std::vector<std::string> settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const std::string& setting : settings) overridden = overridden || setting.starts_with(name);
    if (!overridden) env.emplace_back(entry);
  }
  for (std::string& setting : settings) env.push_back(std::move(setting));
  return env;
}

#ifdef NPC_RECALL_BINARY
// How a ServiceProcess starts: through `launcher` (programs that exec the next argument, such
// as prlimit with its options) when given, with its standard output in stdout.txt or, for runs
// that print too much to keep, discarded, and with this process's standard input or a pipe the
// ServiceProcess holds the write end of (as a game that started the service would).
struct ServiceLaunch {
  enum class Input { inherited, pipe };
  std::vector<std::string> launcher;
  bool discard_stdout = false;
  Input input = Input::inherited;
};

// One run of the service binary (NPC_RECALL_BINARY, which the including test defines) in its
// own working directory, its output kept in files; killed when destroyed, and when the thread
// that started it ends, so an interrupted test leaves no service on the port. Not thread-safe.
class ServiceProcess {
 public:
  using Input = ServiceLaunch::Input;

  ServiceProcess(const std::filesystem::path& dir, std::vector<std::string> args, std::vector<std::string> extra_env,
                 Input input)
      : ServiceProcess(dir, std::move(args), std::move(extra_env), ServiceLaunch{.launcher = {}, .discard_stdout = false, .input = input}) {}
  ServiceProcess(const std::filesystem::path& dir, std::vector<std::string> args, std::vector<std::string> extra_env,
                 ServiceLaunch launch = {})
      : dir_(dir) {
    std::vector<std::string> env = environment_with(std::move(extra_env));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), NPC_RECALL_BINARY);
    args.insert(args.begin(), launch.launcher.begin(), launch.launcher.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = launch.discard_stdout ? "/dev/null" : (dir / "stdout.txt").string();
    const std::string err = (dir / "stderr.txt").string();
    const pid_t parent = ::getpid();
    int input_pipe[2] = {-1, -1};
    if (launch.input == Input::pipe && ::pipe2(input_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start npc-recall");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::chdir(dir.c_str()) != 0)
        ::_exit(127);
      if (input_pipe[0] >= 0 && ::dup2(input_pipe[0], 0) < 0) ::_exit(127);  // dup2 clears close-on-exec
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (input_pipe[0] >= 0) {
      ::close(input_pipe[0]);
      input_ = input_pipe[1];
    }
  }
  ~ServiceProcess() {
    close_input();
    kill();
  }
  // Waits until this process (not another one) listens on `port` and answers there; false if
  // it exited first.
  bool wait_until_serving(unsigned short port = 7777) {
    for (int i = 0; i < 500; ++i) {
      if (listens_on_port(pid_, port) && port_answers(port)) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &exit_status_, 0);
      pid_ = -1;
    }
    return exit_status_;
  }
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  // SIGKILL, as a crash would; waits for the process to end.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Writes `text` to the service's input pipe.
  void write_input(const std::string& text) {
    if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to the service's input");
  }
  // Closes the write end of the service's input pipe, as the system does when the game ends.
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(dir_ / "stdout.txt"); }
  std::string err() const { return read_file(dir_ / "stderr.txt"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int input_ = -1;
};
#endif

}  // namespace npc::testing
