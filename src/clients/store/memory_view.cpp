/*
 * Builds and combines sets of positions in one canonical form: sorted ranges that neither overlap
 * nor touch, then an optional open end beyond them. of() brings loose ranges into that form, while
 * parse() accepts only text already in it. Because each set has one form, comparing two views
 * member by member compares their positions, and contains() can use a binary search.
 */
#include "clients/store/memory_view.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace npc {
namespace {

std::size_t read_position(std::string_view digits, std::string_view text) {
  std::size_t value = 0;
  // from_chars takes no sign or leading space here and reports overflow as an error; the check of
  // the end refuses leftovers, as in "12x".
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    throw std::invalid_argument("not a memory view: \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

MemoryView MemoryView::nothing() { return of({}, std::nullopt); }

MemoryView MemoryView::of(std::vector<PositionRange> ranges, std::optional<std::size_t> open_from) {
  std::erase_if(ranges, [](const PositionRange& r) { return r.begin >= r.end; });
  std::sort(ranges.begin(), ranges.end(), [](const PositionRange& a, const PositionRange& b) { return a.begin < b.begin; });
  MemoryView view;
  view.open_from_ = open_from;
  for (const PositionRange& range : ranges) {
    if (!view.ranges_.empty() && range.begin <= view.ranges_.back().end) {
      // The larger end wins because a range may lie inside the last one: [0, 10) then [2, 4) stays
      // [0, 10). Touching ranges merge too: [0, 3) and [3, 6) become [0, 6).
      view.ranges_.back().end = std::max(view.ranges_.back().end, range.end);
    } else {
      view.ranges_.push_back(range);
    }
  }
  // Ranges that reach the open end join it.
  if (view.open_from_) {
    while (!view.ranges_.empty() && view.ranges_.back().end >= *view.open_from_) {
      // The smaller start wins, since a range may lie wholly past the open end. With [0, 3) and
      // [5, 8) open from 8, the open end moves to 5 and [0, 3) stays.
      view.open_from_ = std::min(*view.open_from_, view.ranges_.back().begin);
      view.ranges_.pop_back();
    }
  }
  return view;
}

MemoryView MemoryView::parse(std::string_view text) {
  std::vector<PositionRange> ranges;
  std::optional<std::size_t> open_from;
  std::size_t last_end = 0;
  for (std::size_t start = 0; start < text.size();) {
    if (open_from) throw std::invalid_argument("not a memory view: \"" + std::string(text) + "\"");
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = text.substr(start, comma - start);
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) throw std::invalid_argument("not a memory view: \"" + std::string(text) + "\"");
    const std::size_t begin = read_position(part.substr(0, dash), text);
    // The text of a view is ascending and its ranges apart: anything else was not written by text().
    if (!ranges.empty() && begin <= last_end) throw std::invalid_argument("not a memory view: \"" + std::string(text) + "\"");
    if (dash + 1 == part.size()) {
      open_from = begin;
    } else {
      const std::size_t end = read_position(part.substr(dash + 1), text);
      if (end <= begin) throw std::invalid_argument("not a memory view: \"" + std::string(text) + "\"");
      ranges.push_back({begin, end});
      last_end = end;
    }
    start = comma + 1;
    // A comma at the very end would otherwise finish the loop unnoticed and let "0-3," through.
    if (comma + 1 == text.size()) throw std::invalid_argument("not a memory view: \"" + std::string(text) + "\"");
  }
  if (open_from && !ranges.empty() && *open_from <= last_end) {
    throw std::invalid_argument("not a memory view: \"" + std::string(text) + "\"");
  }
  MemoryView view;
  view.ranges_ = std::move(ranges);
  view.open_from_ = open_from;
  return view;
}

bool MemoryView::contains(std::size_t position) const {
  if (open_from_ && position >= *open_from_) return true;
  // Finds the first range that starts after the position, so only the one before it can hold the
  // position. For 4 in [0, 3) and [5, 8), that is [0, 3), whose end rules it out.
  const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), position,
                                      [](std::size_t p, const PositionRange& r) { return p < r.begin; });
  return after != ranges_.begin() && position < std::prev(after)->end;
}

std::vector<PositionRange> MemoryView::spans_below(std::size_t size) const {
  std::vector<PositionRange> spans;
  for (const PositionRange& range : ranges_) {
    if (range.begin >= size) break;
    spans.push_back({range.begin, std::min(range.end, size)});
  }
  if (open_from_ && *open_from_ < size) spans.push_back({*open_from_, size});
  return spans;
}

std::size_t MemoryView::count_below(std::size_t size) const {
  std::size_t count = 0;
  for (const PositionRange& span : spans_below(size)) count += span.end - span.begin;
  return count;
}

MemoryView MemoryView::closed_at(std::size_t size) const { return of(spans_below(size), std::nullopt); }

MemoryView MemoryView::reopened_at(std::size_t size) const {
  std::vector<PositionRange> ranges = ranges_;
  // The old open part is closed at size, or becomes an empty range that of() drops when it starts
  // later. A view open from 4 and reopened at 9 gives [4, 9), which touches the new open end and
  // joins it: open from 4 again.
  if (open_from_) ranges.push_back({*open_from_, std::max(*open_from_, size)});
  return of(std::move(ranges), size);
}

MemoryView MemoryView::united(const MemoryView& other) const {
  std::vector<PositionRange> ranges = ranges_;
  ranges.insert(ranges.end(), other.ranges_.begin(), other.ranges_.end());
  std::optional<std::size_t> open_from = open_from_;
  if (other.open_from_) open_from = open_from ? std::min(*open_from, *other.open_from_) : other.open_from_;
  return of(std::move(ranges), open_from);
}

std::string MemoryView::text() const {
  std::string text;
  for (const PositionRange& range : ranges_) {
    if (!text.empty()) text += ',';
    text += std::to_string(range.begin) + '-' + std::to_string(range.end);
  }
  // The open end comes last, where parse() requires it.
  if (open_from_) {
    if (!text.empty()) text += ',';
    text += std::to_string(*open_from_) + '-';
  }
  return text;
}

}  // namespace npc
