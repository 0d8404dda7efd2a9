#include "clients/store/sqlite/store_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace npc {

namespace {

// "<size>.<mtime in ns>", or "-" for a file that is not there.
std::string file_part(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return "-";
  const std::int64_t mtime_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  return std::to_string(status.st_size) + "." + std::to_string(mtime_ns);
}

std::string stamp_of(const std::filesystem::path& file, bool with_log_header) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "-";
  std::string part = file_part(fd);
  if (with_log_header) {
    // Bytes 12..23 of a write-ahead log: the checkpoint sequence and the two salts.
    std::array<unsigned char, 12> header{};
    const ssize_t got = ::pread(fd, header.data(), header.size(), 12);
    part += ".";
    for (ssize_t i = 0; i < got; ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", header[static_cast<std::size_t>(i)]);
      part += hex;
    }
  }
  ::close(fd);
  return part;
}

}  // namespace

std::string read_store_stamp(const std::filesystem::path& store_file) {
  return stamp_of(store_file, false) + "/" + stamp_of(store_file.string() + "-wal", true);
}

}  // namespace npc
