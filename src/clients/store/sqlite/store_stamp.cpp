#include "clients/store/sqlite/store_stamp.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdint>
#include <cstdio>

namespace npc {

namespace {

// The hex of the first `got` bytes of `header`.
std::string hex_of(const std::array<unsigned char, 12>& header, std::size_t got) {
  std::string hex;
  for (std::size_t i = 0; i < got; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", header[i]);
    hex += digits;
  }
  return hex;
}

#ifdef _WIN32

// "<size>.<mtime in ns>" from Windows's file metadata (its times count 100 ns from 1601).
std::string metadata_part(std::uint64_t size, FILETIME written) {
  const std::uint64_t ticks = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  return std::to_string(size) + "." + std::to_string(ticks * 100);
}

// As on Linux, by path for the store file: no handle of it is opened, which could interfere
// with SQLite's locks.
std::string store_part(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return "-";
  return metadata_part((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, data.ftLastWriteTime);
}

// The log is opened once, sharing it with SQLite's reads, writes and deletion, and its metadata
// and header read through that handle.
std::string log_part(const std::filesystem::path& log) {
  const HANDLE file = ::CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "-";
  BY_HANDLE_FILE_INFORMATION info{};
  std::string part = ::GetFileInformationByHandle(file, &info)
                         ? metadata_part((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow, info.ftLastWriteTime)
                         : "-";
  std::array<unsigned char, 12> header{};
  OVERLAPPED at{};
  at.Offset = 12;
  DWORD got = 0;
  if (!::ReadFile(file, header.data(), static_cast<DWORD>(header.size()), &got, &at)) got = 0;
  ::CloseHandle(file);
  return part + "." + hex_of(header, got);
}

#else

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
  return part + "." + hex_of(header, got > 0 ? static_cast<std::size_t>(got) : 0);
}

#endif

}  // namespace

std::string read_store_stamp(const std::filesystem::path& store_file) {
  return store_part(store_file) + "/" + log_part(store_file.string() + "-wal");
}

}  // namespace npc
