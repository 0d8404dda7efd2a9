#include "text/timestamp.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace npc {

std::string format_timestamp(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // floor, not duration_cast: a moment before the epoch must keep a non-negative fraction.
  const auto whole = floor<seconds>(tp);
  const auto micros = duration_cast<microseconds>(tp - whole).count();
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(whole));
  std::tm local{};
#ifdef _WIN32
  // Windows converts no moment before 1970; the calendar repeats itself every 400 years, so such
  // a moment is converted 400 years later and the year taken back.
  constexpr std::time_t kFourCenturies = std::time_t{146097} * 86400;
  const std::time_t converted = t < 0 ? t + kFourCenturies : t;
  const bool converted_ok = localtime_s(&local, &converted) == 0;
  if (converted_ok && t < 0) local.tm_year -= 400;
  if (!converted_ok) {
#else
  if (localtime_r(&t, &local) == nullptr) {
#endif
    throw std::runtime_error("cannot convert the time to local time");
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (micros != 0) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                       static_cast<long long>(micros));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

}  // namespace npc
