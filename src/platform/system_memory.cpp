/*
 * Works out a memory ceiling in bytes: on Windows the physical total alone, elsewhere page count
 * times page size, lowered by any control group limit. Limits travel as raw text until
 * lower_of_limit parses them, so a missing file ends as the physical total, not an error.
 */
#include "platform/system_memory.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace npc::platform {
namespace {

#ifndef _WIN32
// A file that cannot be opened gives "", the same as an empty one; callers take that as not found.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The memory limit of the process's control group as its file says it, or "" when none is found:
// cgroup v2's memory.max under the group named in /proc/self/cgroup, else v1's memory controller.
std::string cgroup_limit_text() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.rfind("0::", 0) == 0) {
      // The path after "0::" starts with a slash: "0::/app" reads /sys/fs/cgroup/app/memory.max.
      const std::string limit = first_line("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
      if (!limit.empty()) return limit;
    }
  }
  const std::string v2_root = first_line("/sys/fs/cgroup/memory.max");
  if (!v2_root.empty()) return v2_root;
  return first_line("/sys/fs/cgroup/memory/memory.limit_in_bytes");
}
#endif

}  // namespace

std::uint64_t lower_of_limit(std::uint64_t physical, const std::string& cgroup_limit_text) {
  std::uint64_t limit = 0;
  const char* end = cgroup_limit_text.data() + cgroup_limit_text.size();
  const auto [at, error] = std::from_chars(cgroup_limit_text.data(), end, limit);
  // "max", "512M", an overflowing number, "" and 0 all end here.
  if (error != std::errc() || at != end || limit == 0) return physical;
  return limit < physical ? limit : physical;
}

std::optional<std::uint64_t> usable_memory_bytes() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  // The call fails unless the size is set first.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status.ullTotalPhys;
#else
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which the unsigned casts below would turn into a huge size.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  const auto physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return lower_of_limit(physical, cgroup_limit_text());
#endif
}

}  // namespace npc::platform
