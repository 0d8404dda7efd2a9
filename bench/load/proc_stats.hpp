#pragma once
// Readings of another process from /proc: CPU time of a thread or a process, resident memory.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace npc::load {

// Returns utime + stime, in clock ticks, from the text of a /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat file. The command name in parentheses may hold any
// characters, ')' and spaces included. Returns nullopt when the text is not of that form.
std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat);

// Returns the VmRSS value in bytes from the text of a /proc/<pid>/status file, or nullopt
// when it has no such line (a zombie process, for one).
std::optional<std::uint64_t> parse_status_rss_bytes(std::string_view status);

// CPU time (user + system) of thread `tid` of process `pid`, in seconds; the main thread's
// tid is the pid. Returns nullopt when the thread is gone or the file cannot be read.
std::optional<double> thread_cpu_seconds(pid_t pid, pid_t tid);

// CPU time of the whole process `pid` (all its threads), in seconds; nullopt as above.
std::optional<double> process_cpu_seconds(pid_t pid);

// The resident memory of process `pid`, in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> resident_bytes(pid_t pid);

}  // namespace npc::load
