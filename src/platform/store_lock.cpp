#include "platform/store_lock.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace npc {
namespace {

std::string busy_message(const std::filesystem::path& directory, const std::string& holder) {
  std::string pid;
  for (char c : holder) {
    if (c < '0' || c > '9') break;
    pid += c;
  }
  return "the store directory " + directory.string() + " is in use by another npc-recall" +
         (pid.empty() ? "" : " (process " + pid + ")") + "; stop it, or give this one another NPC_RECALL_STORE_DIR";
}

}  // namespace

#ifdef _WIN32

struct StoreDirectoryLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
};

StoreDirectoryLock::StoreDirectoryLock(const std::filesystem::path& directory) : handle_(std::make_unique<Handle>()) {
  const std::filesystem::path path = directory / FILE_NAME;
  // Shared read and write so that a refused second service can read the holder's id.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot make the lock file " + path.string() + ": error " + std::to_string(::GetLastError()));
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    char holder[32] = {};
    DWORD got = 0;
    ::ReadFile(file, holder, sizeof holder - 1, &got, nullptr);
    ::CloseHandle(file);
    throw StoreDirectoryBusy(busy_message(directory, std::string(holder, got)));
  }
  // The lock covers the bytes, so write through the same handle.
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(file);
  ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  handle_->file = file;
}

StoreDirectoryLock::~StoreDirectoryLock() {
  if (handle_->file != INVALID_HANDLE_VALUE) ::CloseHandle(handle_->file);
}

#else

struct StoreDirectoryLock::Handle {
  int fd = -1;
};

// flock() rather than fcntl(): its lock belongs to the open file, so it cannot be dropped by some
// other descriptor of the file being closed.
StoreDirectoryLock::StoreDirectoryLock(const std::filesystem::path& directory) : handle_(std::make_unique<Handle>()) {
  const std::filesystem::path path = directory / FILE_NAME;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot make the lock file " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lock_errno = errno;
    char holder[32] = {};
    const ssize_t got = ::pread(fd, holder, sizeof holder - 1, 0);
    ::close(fd);
    if (lock_errno == EWOULDBLOCK) throw StoreDirectoryBusy(busy_message(directory, std::string(holder, got > 0 ? got : 0)));
    throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(lock_errno));
  }
  // The id is a hint for the refusal message only: failing to write it is harmless.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  handle_->fd = fd;
}

StoreDirectoryLock::~StoreDirectoryLock() {
  if (handle_->fd >= 0) ::close(handle_->fd);
}

#endif

}  // namespace npc
