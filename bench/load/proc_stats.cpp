/*
 * Turns the text of Linux's /proc files into CPU seconds and resident bytes of another process.
 * Each reader loads a whole file, hands the text to a parser that touches no file itself, and
 * converts the result. A failure at either step comes out as nullopt, so a caller can tell "not
 * readable" from a real zero.
 */
#include "proc_stats.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace npc::load {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read until end of stream, not by file size: /proc files report a size of zero.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole text must be digits: "12" gives 12, while "", "-1", "12a" and a value beyond 64 bits
// give nullopt.
std::optional<std::uint64_t> to_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double ticks_to_seconds(std::uint64_t ticks) {
  // Asked of the system once and kept. At 100 ticks a second, 250 ticks are 2.5 s; 100 also stands
  // in when sysconf reports an error.
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(ticks) / static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
}

}  // namespace

std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat) {
  // "pid (comm) state ppid ...": the command name ends at the last ')'. Counting from the
  // state as field 3, utime and stime are fields 14 and 15.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  std::optional<std::uint64_t> utime, stime;
  // Text that ends before field 15 leaves stime unset, which the check below turns into nullopt.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = to_number(field);
    if (number == 15) stime = to_number(field);
  }
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

std::optional<std::uint64_t> parse_status_rss_bytes(std::string_view status) {
  std::istringstream lines{std::string(status)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream words(line.substr(6));
    std::string amount, unit;
    words >> amount >> unit;
    const auto value = to_number(amount);
    // The factor of 1024 holds for kB alone, so another unit is refused: "VmRSS: 2048 kB" gives
    // 2,097,152 bytes.
    if (!value || unit != "kB") return std::nullopt;
    return *value * 1024;
  }
  return std::nullopt;
}

std::optional<double> thread_cpu_seconds(pid_t pid, pid_t tid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  if (!text) return std::nullopt;
  const auto ticks = parse_stat_cpu_ticks(*text);
  if (!ticks) return std::nullopt;
  return ticks_to_seconds(*ticks);
}

std::optional<double> process_cpu_seconds(pid_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto ticks = parse_stat_cpu_ticks(*text);
  if (!ticks) return std::nullopt;
  return ticks_to_seconds(*ticks);
}

std::optional<std::uint64_t> resident_bytes(pid_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/status");
  if (!text) return std::nullopt;
  return parse_status_rss_bytes(*text);
}

}  // namespace npc::load
