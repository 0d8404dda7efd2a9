#include "service_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace npc::load {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The socket calls expect the port in network byte order.
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, SERVICE_ADDRESS, &address.sin_addr);
  return address;
}

// Whether process `pid` holds the socket that listens on 127.0.0.1:`port`. A connect alone
// would not tell: another program may have taken the port just before the service tried.
bool listens_on(pid_t pid, unsigned short port) {
  // /proc/net/tcp: "sl local_address rem_address st ... inode", addresses as hex "0100007F:1E61",
  // state 0A = LISTEN, the inode tenth.
  char local[32];
  // The kernel prints the port as four hex digits in upper case, so 7777 must become 1E61 for the
  // text comparison below to match.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        node;
    // Connections accepted from the listener have the same local address and port, so the state
    // must be tested too.
    if (local_address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop, so a process that
  // has already gone yields false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // A descriptor may be closed between the listing and this read; the link then reads as an
    // empty path, which does not match.
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

// The port from the stand-in's first line, "npc-recall-fake-llm listening on http://127.0.0.1:P".
unsigned short announced_port(const std::filesystem::path& out_file) {
  std::ifstream in(out_file);
  std::string line;
  // 0 means "not announced yet": the caller keeps polling while the file is missing or its first
  // line has not been written.
  if (!std::getline(in, line)) return 0;
  static const std::regex pattern(R"(listening on http://127\.0\.0\.1:(\d+))");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return 0;
  return static_cast<unsigned short>(std::stoi(match[1]));
}

}  // namespace

// Keeps at most `lines` lines in memory while reading the whole file. With a limit of 2, the lines
// a, b, c leave b and c, each indented behind a bar so that it stands out in an error message.
std::string tail_of_file(const std::filesystem::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (const std::string& line : last) out += "  | " + line + "\n";
  return out;
}

// Binds a throwaway socket to the port and closes it again, so the service can take the port
// afterwards. Nothing reserves the port in between.
void require_service_port_free(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
  // Like the service's own listener, so that connections left in TIME_WAIT do not count as busy.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopback(port);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close(), which may overwrite errno, because the message below needs the reason
  // bind failed.
  const int bind_errno = errno;
  ::close(fd);
  if (bound != 0) {
    throw std::runtime_error(std::string("port ") + SERVICE_ADDRESS + ":" + std::to_string(port) +
                             " is busy (" + std::strerror(bind_errno) +
                             "): the benchmark's service listens there, so stop whatever holds it "
                             "(another npc-recall, or a test run) and try again");
  }
}

// An exception thrown in here means ~ServiceHarness does not run, so stop() is not called. The
// members already built are destroyed instead, service_ before fake_, because they are declared in
// the opposite order.
ServiceHarness::ServiceHarness(const HarnessSetup& setup) : setup_(setup) {
  const auto& dir = setup_.work_dir;
  // Port 0 lets the kernel choose a free port, so the real number has to be read back from the
  // output file.
  fake_ = ChildProcess::start(ChildCommand{setup_.fake_llm,
                                        {"--port", "0", "--delay-ms", std::to_string(setup_.delay_ms), "--dimension",
                                         std::to_string(setup_.dimension), "--piece-ms",
                                         std::to_string(setup_.piece_ms)},
                                        dir,
                                        {},
                                        dir / "fake-llm.out",
                                        dir / "fake-llm.err"});
  const auto fake_deadline = Clock::now() + std::chrono::seconds(10);
  while ((fake_port_ = announced_port(dir / "fake-llm.out")) == 0) {
    if (auto ended = fake_->ended()) {
      throw std::runtime_error("the model stand-in " + *ended + ":\n" + tail_of_file(dir / "fake-llm.err", 10));
    }
    if (Clock::now() > fake_deadline) throw std::runtime_error("the model stand-in did not start listening in 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string stand_in = "http://127.0.0.1:" + std::to_string(fake_port_);
  std::filesystem::path program = setup_.service;
  std::vector<std::string> arguments = {"sk-load-benchmark-offline"};
  if (setup_.descriptor_limit) {
    const std::string limit = std::to_string(*setup_.descriptor_limit);
    // prlimit takes soft:hard, so a limit of 256 becomes "--nofile=256:256". The service's path
    // and its argument follow as the command to run.
    arguments = {"--nofile=" + limit + ":" + limit, setup_.service.string(), "sk-load-benchmark-offline"};
    // Because the process stays the same, service_->pid() is the service's own pid, which
    // listens_on() needs to find the socket.
    program = "/usr/bin/prlimit";  // runs the service in its own place (same process)
  }
  std::vector<std::pair<std::string, std::string>> environment{{"OPENAI_BASE_URL", stand_in + "/v1"},
                                                               {"OLLAMA_HOST", stand_in},
                                                               {"NPC_RECALL_PORT", std::to_string(setup_.port)}};
  environment.insert(environment.end(), setup_.service_environment.begin(), setup_.service_environment.end());
  service_ = ChildProcess::start(ChildCommand{program,
                                           arguments,
                                           dir,
                                           environment,
                                           dir / "service.out",
                                           dir / "service.err"});
  const auto service_deadline = Clock::now() + std::chrono::seconds(20);
  // Waits for the socket to belong to this very child, so the benchmark cannot go on to measure
  // another program on the port.
  while (!listens_on(service_->pid(), setup_.port)) {
    if (auto ended = service_->ended()) {
      throw std::runtime_error("the service " + *ended + ":\n" + service_errors());
    }
    if (Clock::now() > service_deadline) {
      throw std::runtime_error("the service did not listen on port " + std::to_string(setup_.port) + " in 20 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServiceHarness::~ServiceHarness() { stop(); }

// Empty means running, so a harness without a service must return some text: "not started".
std::string ServiceHarness::service_ended() {
  auto ended = service_ ? service_->ended() : std::optional<std::string>("not started");
  return ended ? *ended : std::string();
}

std::string ServiceHarness::service_errors(std::size_t lines) const {
  return tail_of_file(setup_.work_dir / "service.err", lines);
}

void ServiceHarness::stop() {
  if (service_) service_->stop();
  if (fake_) fake_->stop();
}

}  // namespace npc::load
