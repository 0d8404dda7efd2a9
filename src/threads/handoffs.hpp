#pragma once
// The count of hand-offs between thread groups: each time a piece of a request's work is queued
// for a thread of another group (serving thread, pipeline loop, worker pool, outbound-call
// driver), which usually costs a wake-up of that thread. The bridges that cross groups count
// themselves here, so a test or a benchmark can read how many crossings a request made.
#include <cstdint>

namespace npc {

// Counts `crossings` hand-offs. Thread-safe and lock-free; cheap enough for every crossing.
void count_handoffs(std::uint64_t crossings = 1) noexcept;

// The hand-offs counted since the process started. Thread-safe. The difference across one
// request that ran alone is that request's count.
std::uint64_t handoffs_so_far() noexcept;

}  // namespace npc
