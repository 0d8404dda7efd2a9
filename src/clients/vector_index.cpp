/*
 * Finds nearest vectors by an exact scan of rows held in flat buffers. Each embedding is scaled to
 * length 1 on append, and each query before the scan, so a plain dot product gives the cosine
 * similarity. A row's number is its append order: it locates the vector (row times dimension) and
 * the entry saying where the row's texts lie in the shared string. An append must therefore extend
 * all three buffers together.
 */
#include "clients/vector_index.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

namespace npc {
namespace {

// Grows `capacity` to hold `needed`, by at least half again.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
  // From a capacity of 100, needing 101 gives 150 and needing 400 gives 400; the extra room spares
  // repeated small reserves a full copy each time.
  return needed <= capacity ? capacity : std::max(needed, capacity + capacity / 2);
}

struct Scored {
  float score;
  std::size_t row;
};

// Ranks a before b: more similar first, then the older row.
bool ranks_before(const Scored& a, const Scored& b) {
  return a.score > b.score || (a.score == b.score && a.row < b.row);
}

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) {
  // Sixteen separate sums let the loop run as vector instructions, which one running sum would
  // prevent, as float additions may not be freely reordered.
  constexpr std::size_t kLanes = 16;
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += a[i + j] * b[i + j];
  }
  // With n = 20, the loop above takes 16 elements and this one adds the last 4 to lanes 0 to 3.
  for (std::size_t j = 0; i < n; ++i, ++j) lanes[j] += a[i] * b[i];
  // Folds the upper half onto the lower, at widths 8, 4, 2 and 1, until lane 0 holds the total.
  for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
    for (std::size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
  }
  return lanes[0];
}

void normalise_into(std::span<const float> in, std::span<float> out) {
  assert(in.size() == out.size());
  double squares = 0.0;
  for (float x : in) squares += static_cast<double>(x) * x;
  // A zero vector has no direction: it stays zero and scores 0, where dividing by its length would
  // give NaN.
  if (squares == 0.0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const double scale = 1.0 / std::sqrt(squares);
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i] * scale);
}

void VectorIndex::reserve(std::size_t rows, std::size_t dimension, std::size_t text_bytes) {
  assert(dimension_ == 0 || dimension == dimension_);
  rows_.reserve(grown_capacity(rows_.capacity(), rows_.size() + rows));
  vectors_.reserve(grown_capacity(vectors_.capacity(), vectors_.size() + rows * dimension));
  texts_.reserve(grown_capacity(texts_.capacity(), texts_.size() + text_bytes));
}

void VectorIndex::shrink_to_fit() {
  rows_.shrink_to_fit();
  vectors_.shrink_to_fit();
  texts_.shrink_to_fit();
}

void VectorIndex::append(std::span<const float> embedding, std::string_view page_content,
                         std::string_view metadata_json) {
  if (rows_.empty() && dimension_ == 0) dimension_ = embedding.size();
  assert(embedding.size() == dimension_);
  const std::size_t start = vectors_.size();
  vectors_.resize(start + dimension_);
  normalise_into(embedding, std::span(vectors_).subspan(start, dimension_));
  // The offset must be read before the texts are appended; the metadata then starts right where
  // the content ends.
  rows_.push_back(Row{texts_.size(), static_cast<std::uint32_t>(page_content.size()),
                      static_cast<std::uint32_t>(metadata_json.size())});
  texts_.append(page_content);
  texts_.append(metadata_json);
}

std::vector<std::size_t> VectorIndex::nearest(std::span<const float> query, std::size_t k) const {
  std::vector<std::size_t> rows;
  for (const auto& [row, similarity] : nearest_scored(query, k)) rows.push_back(row);
  return rows;
}

std::vector<std::pair<std::size_t, float>> VectorIndex::nearest_scored(std::span<const float> query,
                                                                       std::size_t k) const {
  assert(query.size() == dimension_);
  const std::size_t n = rows_.size();
  k = std::min(k, n);
  // With k at 0 the scan would read the front of an empty heap.
  if (k == 0) return {};
  std::vector<float> unit(dimension_);
  normalise_into(query, unit);

  // A bounded heap of the best k so far, the one ranked last on top: a new row enters only
  // when it is strictly more similar, since on a tie the older row already inside wins.
  std::vector<Scored> best;
  best.reserve(k);
  const float* row_vector = vectors_.data();
  for (std::size_t row = 0; row < n; ++row, row_vector += dimension_) {
    const float score = dot_product(unit.data(), row_vector, dimension_);
    if (best.size() < k) {
      best.push_back({score, row});
      std::push_heap(best.begin(), best.end(), ranks_before);
    } else if (score > best.front().score) {
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.back() = {score, row};
      std::push_heap(best.begin(), best.end(), ranks_before);
    }
  }
  // Sorting by ranks_before leaves the most similar row first.
  std::sort_heap(best.begin(), best.end(), ranks_before);

  std::vector<std::pair<std::size_t, float>> rows;
  rows.reserve(k);
  // Rounding can take a unit vector's dot product a hair past 1; the rank used the raw score.
  for (const Scored& s : best) rows.emplace_back(s.row, std::clamp(s.score, -1.0f, 1.0f));
  return rows;
}

// The view points into the shared string, so a later append, reserve or shrink can invalidate it;
// an unknown row throws std::out_of_range.
std::string_view VectorIndex::page_content(std::size_t row) const {
  const Row& r = rows_.at(row);
  return std::string_view(texts_).substr(r.text_offset, r.content_size);
}

std::string_view VectorIndex::metadata_json(std::size_t row) const {
  const Row& r = rows_.at(row);
  return std::string_view(texts_).substr(r.text_offset + r.content_size, r.metadata_size);
}

}  // namespace npc
