#pragma once
// VectorIndex: the in-memory half of a memory store, searched by exact cosine similarity.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/store/huge_page_allocator.hpp"
#include "clients/store/memory_view.hpp"

namespace npc {

// The rows of one store held in memory: every embedding scaled to unit length in one
// contiguous float array (so a dot product is the cosine), and every row's page_content
// and metadata JSON packed into one text buffer. Not thread-safe: the owner locks.
class VectorIndex {
 public:
  // An empty index for vectors of `dimension` floats (0: not known yet; the first append
  // fixes it).
  explicit VectorIndex(std::size_t dimension = 0) : dimension_(dimension) {}

  std::size_t size() const { return rows_.size(); }
  std::size_t dimension() const { return dimension_; }

  // Makes room for `rows` more rows of `dimension` floats (dimension() once that is fixed)
  // holding `text_bytes` more bytes of text, growing by at least half the current capacity
  // so that appends stay amortised O(1). Throws std::bad_alloc; after it returns, that
  // many such appends cannot throw.
  void reserve(std::size_t rows, std::size_t dimension, std::size_t text_bytes);

  // Appends one row: `embedding` (finite floats, zero allowed; dimension() of them once
  // that is fixed, and the first append fixes it) is stored scaled to unit length. The
  // caller has checked the embedding. Never fails when reserve() made room for it first.
  void append(std::span<const float> embedding, std::string_view page_content,
              std::string_view metadata_json);

  // As append, for an embedding given as the bytes of its float32 values, in any alignment
  // (a row read from a file, say).
  void append_bytes(std::span<const std::byte> embedding, std::string_view page_content,
                    std::string_view metadata_json);

  // Returns the rows of the `k` stored vectors with the highest cosine similarity to
  // `query` (dimension() finite floats), most similar first; equally similar rows come in
  // the order they were appended. A zero vector, stored or queried, has similarity 0 to
  // everything. Returns every row, in that order, when size() <= k.
  std::vector<std::size_t> nearest(std::span<const float> query, std::size_t k) const;

  // The rows nearest() gives, in the same order, each with its cosine similarity to `query`
  // (from -1 to 1; 0 for a zero vector).
  std::vector<std::pair<std::size_t, float>> nearest_scored(std::span<const float> query,
                                                            std::size_t k) const;

  // nearest_scored over the rows of `spans` only (ascending, apart, within size()): a store's
  // search within a pair's view.
  std::vector<std::pair<std::size_t, float>> nearest_scored(std::span<const float> query, std::size_t k,
                                                            std::span<const PositionRange> spans) const;

  std::string_view page_content(std::size_t row) const;
  std::string_view metadata_json(std::size_t row) const;

  // Empties the row in place, as pruning leaves a memory: empty text, "{}" metadata and a zero
  // vector. Its position stays taken. Never fails.
  void blank(std::size_t row);

  // The bytes the index holds on the heap: its vectors, texts and rows, spare room included.
  std::size_t heap_bytes() const {
    return vectors_.capacity() * sizeof(float) + rows_.capacity() * sizeof(Row) + texts_.capacity();
  }

  // Gives back the room reserve() made beyond what the rows hold (for after a bulk load,
  // whose texts grow the buffer step by step), but for the vectors and rows of `spare_rows`
  // more rows and as many texts of the average length. Throws std::bad_alloc; the index is
  // unchanged then.
  void shrink_to_fit(std::size_t spare_rows);

 private:
  struct Row {
    std::uint64_t text_offset;  // page_content starts here in texts_, metadata follows
    std::uint32_t content_size;
    std::uint32_t metadata_size;
  };

  std::size_t dimension_;
  // size() * dimension_ floats, row after row; on huge pages once large, since every search
  // reads all of them.
  std::vector<float, HugePageAllocator<float>> vectors_;
  std::vector<Row> rows_;
  std::string texts_;
};

// The dot product of two arrays of `n` floats, summed in independent lanes so that the
// compiler turns it into SIMD code. Deterministic: equal inputs give equal results.
float dot_product(const float* a, const float* b, std::size_t n);

// Writes `in` scaled to unit length into `out` (same size, or the very same array); a zero
// vector stays zero.
void normalise_into(std::span<const float> in, std::span<float> out);

}  // namespace npc
