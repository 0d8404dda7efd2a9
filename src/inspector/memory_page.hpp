#pragma once
// MemoryPage: one page of a pair's memories, read under one view of the pair.
#include <cstddef>
#include <optional>
#include <vector>

#include "clients/store/memory_view.hpp"
#include "clients/store/vector_store.hpp"

namespace npc {

// A page of a store's memories, newest first, with the view they were read under. A value.
struct MemoryPage {
  MemoryView view;          // the pair's view the page was read under
  std::size_t stored = 0;   // every stored memory, on every branch
  std::size_t count = 0;    // the memories in `view`
  std::vector<VectorStore::PlacedDoc> memories;
  std::optional<std::size_t> next_before;  // where the next, older page starts; none after the last
};

// Reads the memories of `store` below position `before` (the first page: none) as
// VectorStore::newest does with `branches`, at most `limit` of them, and where the page after it
// starts: none when no memory it would list lies below the last one. The view, the counts and
// the memories agree: when the pair's view changes while the page is read (a return to a
// checkpoint), the page is read again, so a page never mixes the view before and after.
// Throws StoreError as VectorStore::newest does.
MemoryPage read_memory_page(const VectorStore& store, std::optional<std::size_t> before, std::size_t limit,
                            VectorStore::Branches branches);

}  // namespace npc
