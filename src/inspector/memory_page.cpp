#include "inspector/memory_page.hpp"

#include <utility>

namespace npc {

namespace {

// How often a page is read while the view keeps changing under it; the last reading is answered
// then, with the newer view: returns to checkpoints come at a player's pace, not a page read's.
constexpr int kReadings = 3;

}  // namespace

MemoryPage read_memory_page(const VectorStore& store, std::optional<std::size_t> before, std::size_t limit,
                            VectorStore::Branches branches) {
  MemoryPage page;
  for (int reading = 1;; ++reading) {
    page.view = store.view();
    // One snapshot of the size for the whole page: adds may land while it is read.
    page.stored = store.stored_size();
    page.memories = store.newest(before.value_or(page.stored), limit, branches);
    MemoryView after = store.view();
    if (after == page.view) break;
    if (reading == kReadings) {
      page.view = std::move(after);
      break;
    }
  }
  page.count = page.view.count_below(page.stored);
  if (!page.memories.empty()) {
    const std::size_t last = page.memories.back().position;
    const bool more = branches == VectorStore::Branches::all ? last > 0 : page.view.count_below(last) > 0;
    if (more) page.next_before = last;
  }
  return page;
}

}  // namespace npc
