#pragma once
// How much memory the process may use, for defaults that follow the machine.
#include <cstdint>
#include <optional>
#include <string>

namespace npc::platform {

// The memory this process may use, in bytes: the machine's physical memory, or the memory limit
// of its control group (Linux cgroup v2 or v1) where that is lower. nullopt when neither can be
// read. Reads the system each call; thread-safe.
std::optional<std::uint64_t> usable_memory_bytes();

// The lower of `physical` and a control group limit read from `cgroup_limit_text` (the text of
// memory.max or memory.limit_in_bytes: a number of bytes, or "max" for none). A text that is not
// a number, and a limit at or above `physical`, leave `physical`. Pure; exposed for tests.
std::uint64_t lower_of_limit(std::uint64_t physical, const std::string& cgroup_limit_text);

}  // namespace npc::platform
