#include "clients/store/vector_index.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include "threads/thread_groups.hpp"

namespace npc {
namespace {

// Grows `capacity` to hold `needed`, by at least half again.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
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

// A scan splits into pieces from this many floats on (about 2 MB of vectors, some 350 memories
// of 1,536 dimensions): a smaller one takes well under a millisecond, less than handing pieces
// to other threads would save. A larger one is bound by memory bandwidth, which several cores
// reading at once multiply.
constexpr std::size_t kSplitScanFloats = 512 * 1024;
constexpr std::size_t kMaxScanPieces = 4;
constexpr std::size_t kMinRowsPerPiece = 64;
// The pieces other than the caller's own go to the scan threads, which can take one scan's all at once.
static_assert(kMaxScanPieces - 1 <= MIN_SCAN_THREADS);

// The best `k` of the rows in `spans` (ascending, apart) by ranks_before, best first. A bounded
// heap of the best so far, the one ranked last on top: a new row enters only when it is
// strictly more similar, since on a tie the older row already inside wins.
std::vector<Scored> best_rows(const float* vectors, std::size_t dimension, const float* unit,
                              std::span<const PositionRange> spans, std::size_t k) {
  std::vector<Scored> best;
  best.reserve(k);
  for (const PositionRange& span : spans) {
    const float* row_vector = vectors + span.begin * dimension;
    for (std::size_t row = span.begin; row < span.end; ++row, row_vector += dimension) {
      const float score = dot_product(unit, row_vector, dimension);
      if (best.size() < k) {
        best.push_back({score, row});
        std::push_heap(best.begin(), best.end(), ranks_before);
      } else if (score > best.front().score) {
        std::pop_heap(best.begin(), best.end(), ranks_before);
        best.back() = {score, row};
        std::push_heap(best.begin(), best.end(), ranks_before);
      }
    }
  }
  std::sort_heap(best.begin(), best.end(), ranks_before);
  return best;
}

// `spans` cut into `pieces` lists of spans of about equal rows, in order.
std::vector<std::vector<PositionRange>> cut_into_pieces(std::span<const PositionRange> spans, std::size_t rows,
                                                        std::size_t pieces) {
  const std::size_t step = (rows + pieces - 1) / pieces;
  std::vector<std::vector<PositionRange>> cut(1);
  std::size_t room = step;
  for (PositionRange span : spans) {
    while (span.begin < span.end) {
      if (room == 0) {
        cut.emplace_back();
        room = step;
      }
      const std::size_t take = std::min(room, span.end - span.begin);
      cut.back().push_back({span.begin, span.begin + take});
      span.begin += take;
      room -= take;
    }
  }
  return cut;
}

// Waits for every piece handed to the scan threads, on every way out of the scan: the pieces
// read the caller's query and the index under the caller's lock.
class PiecesInFlight {
 public:
  ~PiecesInFlight() {
    for (auto& piece : pieces_)
      if (piece.valid()) piece.wait();  // get() has taken the result of those no longer valid
  }
  void add(std::future<std::vector<Scored>> piece) { pieces_.push_back(std::move(piece)); }
  std::vector<std::future<std::vector<Scored>>>& pieces() { return pieces_; }

 private:
  std::vector<std::future<std::vector<Scored>>> pieces_;
};

}  // namespace

// On x86-64 Linux the function is also built for AVX2, chosen at load time on a processor that
// has it. Both forms add the same products in the same lanes in the same order (AVX2 brings no
// fused multiply-add), so they give the same bits: 64 lanes are eight chains of additions for
// AVX2's eight-float registers, where 16 lanes kept it waiting on one chain's latency.
#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target_clones("avx2", "default")))
#endif
float dot_product(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t kLanes = 64;
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += a[i + j] * b[i + j];
  }
  for (std::size_t j = 0; i < n; ++i, ++j) lanes[j] += a[i] * b[i];
  for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
    for (std::size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
  }
  return lanes[0];
}

namespace {

// Reads element i of a vector given as the bytes of its float32 values, in any alignment.
struct FloatBytes {
  const std::byte* bytes;
  float operator[](std::size_t i) const {
    float x;
    std::memcpy(&x, bytes + i * sizeof(float), sizeof x);
    return x;
  }
};

// The factor that scales the `n` floats of `in` to unit length, or 0 for a zero vector. Sums
// in independent lanes, as dot_product does, so that the sum is not one long chain of
// additions. Every way of storing a vector goes through here, so equal vectors scale equally.
template <class Vector>
float unit_scale(const Vector& in, std::size_t n) {
  constexpr std::size_t kLanes = 16;
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += in[i + j] * in[i + j];
  }
  for (std::size_t j = 0; i < n; ++i, ++j) lanes[j] += in[i] * in[i];
  double squares = 0.0;
  for (float lane : lanes) squares += lane;
  if (squares == 0.0 || !std::isfinite(squares)) {
    // A zero vector, or one so large that its squares overflow floats: sum it exactly.
    squares = 0.0;
    for (std::size_t k = 0; k < n; ++k) squares += static_cast<double>(in[k]) * in[k];
  }
  return squares == 0.0 ? 0.0f : static_cast<float>(1.0 / std::sqrt(squares));
}

// Writes the `n` floats whose bytes start at `in` (in any alignment) into `out`, scaled to unit
// length; a zero vector becomes all +0.
void normalise_bytes(const std::byte* in, std::size_t n, float* out) {
  const FloatBytes vector{in};
  const float scale = unit_scale(vector, n);
  if (scale == 0.0f) {
    std::fill(out, out + n, 0.0f);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = vector[i] * scale;
}

}  // namespace

void normalise_into(std::span<const float> in, std::span<float> out) {
  assert(in.size() == out.size());
  normalise_bytes(reinterpret_cast<const std::byte*>(in.data()), in.size(), out.data());
}

void VectorIndex::reserve(std::size_t rows, std::size_t dimension, std::size_t text_bytes) {
  assert(dimension_ == 0 || dimension == dimension_);
  rows_.reserve(grown_capacity(rows_.capacity(), rows_.size() + rows));
  vectors_.reserve(grown_capacity(vectors_.capacity(), vectors_.size() + rows * dimension));
  texts_.reserve(grown_capacity(texts_.capacity(), texts_.size() + text_bytes));
}

void VectorIndex::shrink_to_fit(std::size_t spare_rows) {
  // A buffer is shrunk only when it holds more than the spare room: shrinking means copying.
  if (rows_.capacity() > rows_.size() + spare_rows) rows_.shrink_to_fit();
  if (vectors_.capacity() > vectors_.size() + spare_rows * dimension_) vectors_.shrink_to_fit();
  // The texts keep room for as many more rows of their average length.
  const std::size_t text_room = rows_.empty() ? 0 : texts_.size() / rows_.size() * spare_rows;
  if (texts_.capacity() > texts_.size() + text_room) {
    std::string kept;
    kept.reserve(texts_.size() + text_room);
    kept.append(texts_);
    texts_.swap(kept);
  }
}

void VectorIndex::append(std::span<const float> embedding, std::string_view page_content,
                         std::string_view metadata_json) {
  append_bytes(std::as_bytes(embedding), page_content, metadata_json);
}

void VectorIndex::append_bytes(std::span<const std::byte> embedding, std::string_view page_content,
                               std::string_view metadata_json) {
  const std::size_t floats = embedding.size() / sizeof(float);
  if (rows_.empty() && dimension_ == 0) dimension_ = floats;
  assert(floats == dimension_ && embedding.size() % sizeof(float) == 0);
  const std::size_t start = vectors_.size();
  vectors_.resize(start + dimension_);  // left unwritten by the allocator: written next
  normalise_bytes(embedding.data(), dimension_, vectors_.data() + start);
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
  const PositionRange all{0, rows_.size()};
  return nearest_scored(query, k, std::span(&all, 1));
}

std::vector<std::pair<std::size_t, float>> VectorIndex::nearest_scored(std::span<const float> query, std::size_t k,
                                                                       std::span<const PositionRange> spans) const {
  assert(query.size() == dimension_);
  std::size_t n = 0;
  for (const PositionRange& span : spans) {
    assert(span.begin <= span.end && span.end <= rows_.size());
    n += span.end - span.begin;
  }
  k = std::min(k, n);
  if (k == 0) return {};
  std::vector<float> unit(dimension_);
  normalise_into(query, unit);

  const std::size_t pieces =
      n * dimension_ < kSplitScanFloats ? 1 : std::min(kMaxScanPieces, (n + kMinRowsPerPiece - 1) / kMinRowsPerPiece);
  const std::vector<std::vector<PositionRange>> cut =
      pieces == 1 ? std::vector<std::vector<PositionRange>>{} : cut_into_pieces(spans, n, pieces);
  PiecesInFlight others;
  for (std::size_t i = 1; i < cut.size(); ++i) {
    std::packaged_task<std::vector<Scored>()> piece(
        [this, &unit, &piece_spans = cut[i], k] { return best_rows(vectors_.data(), dimension_, unit.data(), piece_spans, k); });
    others.add(piece.get_future());
    boost::asio::post(scan_threads(), std::move(piece));
  }
  // The caller scans the first piece itself; the best k overall are among the pieces' best k.
  std::vector<Scored> best = best_rows(vectors_.data(), dimension_, unit.data(), cut.empty() ? spans : std::span(cut[0]), k);
  for (auto& piece : others.pieces()) {
    const std::vector<Scored> more = piece.get();
    best.insert(best.end(), more.begin(), more.end());
  }
  if (!others.pieces().empty()) {
    std::sort(best.begin(), best.end(), ranks_before);
    best.resize(k);
  }

  std::vector<std::pair<std::size_t, float>> rows;
  rows.reserve(k);
  // Rounding can take a unit vector's dot product a hair past 1; the rank used the raw score.
  for (const Scored& s : best) rows.emplace_back(s.row, std::clamp(s.score, -1.0f, 1.0f));
  return rows;
}

std::string_view VectorIndex::page_content(std::size_t row) const {
  const Row& r = rows_.at(row);
  return std::string_view(texts_).substr(r.text_offset, r.content_size);
}

std::string_view VectorIndex::metadata_json(std::size_t row) const {
  const Row& r = rows_.at(row);
  // A stored row's metadata is a JSON object, never empty: an empty one is a blanked row's.
  if (r.metadata_size == 0) return "{}";
  return std::string_view(texts_).substr(r.text_offset + r.content_size, r.metadata_size);
}

void VectorIndex::blank(std::size_t row) {
  Row& r = rows_.at(row);
  r.content_size = 0;
  r.metadata_size = 0;
  std::fill_n(vectors_.begin() + static_cast<std::ptrdiff_t>(row * dimension_), dimension_, 0.0f);
}

}  // namespace npc
