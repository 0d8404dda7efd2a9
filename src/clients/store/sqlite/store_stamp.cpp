#include "clients/store/sqlite/store_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace npc {

namespace {

// "<size>.<mtime in ns>" of a file's metadata.
std::string metadata_part(const struct stat& status) {
  const std::int64_t mtime_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  return std::to_string(status.st_size) + "." + std::to_string(mtime_ns);
}

// The store file's part, or "-" for a file that is not there. Read by the file's path: a
// descriptor of a store file, once closed, would drop every lock this process holds on the
// file, SQLite's included (see read_store_stamp).
std::string store_part(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return "-";
  return metadata_part(status);
}

// The log's part, or "-" for a log that is not there: its metadata, then bytes 12..23 of its
// header (the checkpoint sequence and the two salts) in hex, as many as it holds. SQLite locks
// a store's file and its shared-memory file, never its log, so the log may be opened and closed
// here.
std::string log_part(const std::filesystem::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "-";
  struct stat status {};
  std::string part = ::fstat(fd, &status) == 0 ? metadata_part(status) : "-";
  std::array<unsigned char, 12> header{};
  const ssize_t got = ::pread(fd, header.data(), header.size(), 12);
  ::close(fd);
  part += ".";
  for (ssize_t i = 0; i < got; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", header[static_cast<std::size_t>(i)]);
    part += hex;
  }
  return part;
}

}  // namespace

std::string read_store_stamp(const std::filesystem::path& store_file) {
  return store_part(store_file) + "/" + log_part(store_file.string() + "-wal");
}

}  // namespace npc
