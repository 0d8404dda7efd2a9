/*
 * Replaces a file by writing a temporary one beside it, flushing that and renaming it over the
 * target, once for Windows and once for POSIX. Each failing step ends in fail(), which removes the
 * temporary file and throws, so the target changes only at the final rename.
 */
#include "platform/file_replace.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace npc {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::filesystem::path& temporary, const std::string& why) {
  // The error code overload keeps a failed removal from throwing in place of the real reason.
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  throw std::runtime_error("cannot write " + path.string() + ": " + why);
}

}  // namespace

#ifdef _WIN32

void replace_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path temporary = path;
  temporary += L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(path, temporary, "error " + std::to_string(::GetLastError()));
  DWORD written = 0;
  const bool ok = ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                  written == contents.size() && ::FlushFileBuffers(file);
  // Read before CloseHandle, which may change the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) fail(path, temporary, "error " + std::to_string(error));
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail(path, temporary, "error " + std::to_string(::GetLastError()));
}

#else

void replace_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path temporary = path;
  // The process id keeps two processes from writing the same temporary file, and the shared
  // directory lets the rename replace the target in one step.
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(path, temporary, std::strerror(errno));
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t wrote = ::write(fd, contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // Saved because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      fail(path, temporary, std::strerror(error));
    }
    // A write may take only part of the contents; the next one goes on from here.
    done += static_cast<std::size_t>(wrote);
  }
  // Flushed before the rename, so the target's name does not come to stand for contents that have
  // yet to reach the disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail(path, temporary, std::strerror(error));
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(path, temporary, std::strerror(errno));
}

#endif

}  // namespace npc
