#pragma once
// Helpers of the tests that start the real service binary: reading its files, finding it on its
// port, and building the environment it starts with.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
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

}  // namespace npc::testing
