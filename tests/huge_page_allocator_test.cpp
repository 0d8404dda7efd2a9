// Blocks from the huge-page allocator must be whole and exactly where it says: each byte
// writable, large blocks aligned to a huge page, and nothing of a neighbour unmapped when a
// block is given back (the head and tail trimming is where that would go wrong).
#include "clients/store/huge_page_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef HUGE
#undef HUGE  // Windows's <math.h> defines it
#endif

namespace npc {
namespace {

constexpr std::size_t HUGE = HugePageAllocator<float>::HUGE_PAGE;

class HugePageBlock : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HugePageBlock, IsWholeWritableAndAlignedWhenLarge) {
  const std::size_t bytes = GetParam();
  HugePageAllocator<char> allocator;
  // Two blocks side by side: freeing one must leave the other whole.
  char* first = allocator.allocate(bytes);
  char* second = allocator.allocate(bytes);
#ifndef _WIN32  // on Windows every block comes from operator new, with no huge-page alignment
  if (bytes >= HUGE) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % HUGE, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % HUGE, 0u);
  }
#endif
  std::memset(first, 0x5A, bytes);
  std::memset(second, 0xA5, bytes);
  allocator.deallocate(first, bytes);
  EXPECT_EQ(second[0], static_cast<char>(0xA5));
  EXPECT_EQ(second[bytes - 1], static_cast<char>(0xA5));
  allocator.deallocate(second, bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugePageBlock,
                         ::testing::Values(1, 4096, HUGE - 1, HUGE, HUGE + 1, 3 * HUGE + 12345, 5 * HUGE));

TEST(HugePageAllocatorTest, VectorKeepsItsValuesAcrossGrowingPastTheThreshold) {
  std::vector<float, HugePageAllocator<float>> values;
  for (std::size_t i = 0; i < 3 * HUGE / sizeof(float); ++i) values.push_back(static_cast<float>(i));
  values.shrink_to_fit();
  for (std::size_t i = 0; i < values.size(); i += 4099) ASSERT_EQ(values[i], static_cast<float>(i));
  EXPECT_EQ(values.back(), static_cast<float>(values.size() - 1));
}

}  // namespace
}  // namespace npc
