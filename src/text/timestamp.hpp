#pragma once
// Timestamps of stored memories: the machine's local wall-clock time with microseconds.
#include <chrono>
#include <string>

namespace npc {

// Returns `tp` as local time (the process's time zone) in ISO 8601 without a zone designator:
// "YYYY-MM-DDTHH:MM:SS.ffffff" (26 characters), or "YYYY-MM-DDTHH:MM:SS" (19 characters) when
// the microseconds are exactly 0. Precision below a microsecond is truncated, towards the
// earlier instant also for moments before 1970. Throws std::runtime_error only when the C
// library cannot convert the moment to local time. Thread-safe (uses localtime_r).
std::string format_timestamp(std::chrono::system_clock::time_point tp);

// Reads the system clock once and returns format_timestamp of that moment.
std::string now_timestamp();

}  // namespace npc
