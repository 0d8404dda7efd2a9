#pragma once
// MemoryView: which positions of a pair's store the pair recalls now.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace npc {

// Positions [begin, end) of a store.
struct PositionRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const PositionRange&) const = default;
};

// The memories of a store that its pair recalls, searches, lists and counts: a few closed
// ranges of positions, and, when the view is open, every position from `open_from()` on. A
// store that never returned to a checkpoint has the view "everything" (open from 0), so every
// new memory joins it. A checkpoint keeps a view closed at the store's size then; returning to
// it reopens that closed view at the store's size now, so the lines said afterwards form a new
// branch while the abandoned branch's memories stay stored, outside the view.
// A value type; its ranges are kept sorted, disjoint, non-empty and apart from each other.
class MemoryView {
 public:
  // Every position: the view of a store that never returned to a checkpoint.
  MemoryView() = default;

  // No position, and none to come: the view a checkpoint keeps of a pair it did not know.
  static MemoryView nothing();

  // The view of `ranges` (in any order, overlapping or touching, empty ones ignored) and, when
  // given, every position from `open_from` on.
  static MemoryView of(std::vector<PositionRange> ranges, std::optional<std::size_t> open_from);

  // The view written by text(). Throws std::invalid_argument for any other text.
  static MemoryView parse(std::string_view text);

  // The ranges in ascending order; none reaches open_from().
  const std::vector<PositionRange>& ranges() const { return ranges_; }
  // Where the open end starts; none for a closed view.
  std::optional<std::size_t> open_from() const { return open_from_; }

  // The view holds every position: no search or listing needs to look at it.
  bool is_everything() const { return ranges_.empty() && open_from_ == std::size_t{0}; }

  bool contains(std::size_t position) const;

  // The positions in view below `size`, as ascending ranges: what a store of `size` memories
  // searches.
  std::vector<PositionRange> spans_below(std::size_t size) const;

  // How many positions below `size` are in view.
  std::size_t count_below(std::size_t size) const;

  // The view as a checkpoint keeps it when the store holds `size` memories: its positions
  // below `size`, closed.
  MemoryView closed_at(std::size_t size) const;

  // This view's ranges, open again from `size` on: the view after returning to a checkpoint
  // that kept this view, in a store that holds `size` memories now.
  MemoryView reopened_at(std::size_t size) const;

  // The positions in this view or in `other`.
  MemoryView united(const MemoryView& other) const;

  // A short text of the view, ascending: "b-e" for each range (end exclusive), comma-separated,
  // and "b-" for the open end. "0-" is everything, "" nothing.
  std::string text() const;

  bool operator==(const MemoryView&) const = default;

 private:
  std::vector<PositionRange> ranges_;
  std::optional<std::size_t> open_from_ = 0;
};

}  // namespace npc
