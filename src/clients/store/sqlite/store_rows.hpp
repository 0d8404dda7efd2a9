#pragma once
// StoreRows: a store file's memory rows read and written whole, without opening its store.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "clients/store/checkpoint_book.hpp"
#include "clients/store/memory_view.hpp"
#include "clients/store/pair_ids.hpp"

namespace npc {

// What the checkpoint book reads and writes of a pair's store file (see StoreFile) through a
// connection of its own, beside an open store: its committed count, every row as kept, a
// store written whole, and pruned rows. Row ids are given out densely from 1 and never reused,
// so the row of position p has the id p + 1. Stateless and thread-safe; SQLite's locks order
// these writes with the open store's.
class StoreRows {
 public:
  StoreRows() = delete;

  // The number of memories committed in the store in `directory`, on every branch: the next
  // memory's position. 0 for a missing, empty or blank file. Throws StoreError when it cannot
  // be read.
  static std::size_t committed(const std::filesystem::path& directory);

  // Every memory of the store in `directory` in position order, with its recorded dimension,
  // read in one snapshot. Throws StoreError when it cannot be read.
  struct Kept {
    std::size_t dimension = 0;
    std::vector<KeptMemory> memories;
  };
  static Kept read(const std::filesystem::path& directory);

  // Makes the store file in `directory` (which must exist and hold none) of the collection
  // `collection` and `embedding_model`, recording `pair`, with `memories` at positions 0 on,
  // each embedding `dimension` floats or empty (pruned). The file is whole without its log
  // when this returns. Throws StoreError (the file may be left half made: the caller removes
  // the directory).
  static void write(const std::filesystem::path& directory, const std::string& collection,
                    const std::string& embedding_model, const PairIds& pair, std::size_t dimension,
                    const std::vector<KeptMemory>& memories);

  // Prunes the memories at the positions of `spans` in the store in `directory`: each keeps its
  // row as empty text, "{}" metadata and an empty embedding. Returns how many memories were
  // pruned now (rows already pruned count none). One durable transaction. Throws StoreError,
  // pruning nothing.
  static std::size_t prune(const std::filesystem::path& directory, std::span<const PositionRange> spans);
};

}  // namespace npc
