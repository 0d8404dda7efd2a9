/*
 * Keeps one process-wide atomic counter; its relaxed operations keep the total exact but order no
 * other data.
 */
#include "threads/handoffs.hpp"

#include <atomic>

namespace npc {
namespace {

std::atomic<std::uint64_t> handoffs{0};

}  // namespace

void count_handoffs(std::uint64_t crossings) noexcept { handoffs.fetch_add(crossings, std::memory_order_relaxed); }

std::uint64_t handoffs_so_far() noexcept { return handoffs.load(std::memory_order_relaxed); }

}  // namespace npc
