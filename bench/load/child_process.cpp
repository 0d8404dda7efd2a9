/*
 * Runs a program by fork and exec, and tracks its end through waitpid. The parent checks paths,
 * builds the argument and environment arrays and opens the output files first, so that the forked
 * child only has to rearrange descriptors and signals before execve. From then on ended() is the
 * polling step that stop() and the destructor build on. The first exit description is kept in
 * ended_, and once it is set no more signals or waits use the pid, which the system may have given
 * to another process.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace npc::load {
namespace {

// On Linux a wait status of 768 reads as "exited with status 3", and one of 9 as "killed by signal
// 9".
std::string describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended (wait status " + std::to_string(status) + ")";
}

// Inherited entries named in the overrides are left out, not just followed by the new ones, since
// a program may read the first match: PATH=/bin with an override of /opt leaves only PATH=/opt.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

// The result points into `texts`, which must stay alive and unchanged until execve; the closing
// null marks the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int open_output(const std::filesystem::path& file) {
  const std::string path = file.empty() ? std::string("/dev/null") : file.string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildCommand& command) {
  // Made absolute before the fork, so a relative program is still found after the child's chdir.
  const std::string program = std::filesystem::absolute(command.program).string();
  if (::access(program.c_str(), X_OK) != 0) {
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(errno));
  }
  const std::string directory = command.working_directory.string();
  if (!directory.empty() && !std::filesystem::is_directory(command.working_directory)) {
    throw std::runtime_error("no such directory: " + directory);
  }
  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> environment_texts = merged_environment(command.environment);
  std::vector<char*> argv = pointers(argument_texts);
  std::vector<char*> envp = pointers(environment_texts);
  const int out_fd = open_output(command.stdout_file);
  const int err_fd = open_output(command.stderr_file);
  // Taken before the fork so the child can tell whether it has been given a new parent since.
  const pid_t parent = ::getpid();

  // Between fork and exec the child calls only async-signal-safe functions: everything it
  // needs was prepared above.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the benchmark ended before prctl took hold
    // A signal mask survives exec: a SIGTERM blocked in the calling thread would stay blocked in
    // the program and stop() would have to wait for SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved at once, as the close calls may overwrite errno.
  const int fork_errno = errno;
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) throw std::runtime_error("cannot fork: " + std::string(std::strerror(fork_errno)));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<std::string> ChildProcess::ended() {
  if (ended_) return ended_;
  int status = 0;
  // With WNOHANG a result of 0 means still running and leaves ended_ empty; a failed wait counts
  // as an end, so the loop in stop() finishes.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) ended_ = describe(status);
  else if (done < 0) ended_ = "gone (" + std::string(std::strerror(errno)) + ")";
  return ended_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (ended()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended()) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no deadline.
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) ended_ = describe(status);
  else ended_ = "gone";
}

}  // namespace npc::load
