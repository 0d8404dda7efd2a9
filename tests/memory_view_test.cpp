// A pair's view of its store: its normal form, its text, the checkpoint and restore steps, and
// the index's search within it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "clients/store/memory_view.hpp"
#include "clients/store/vector_index.hpp"

namespace npc {
namespace {

TEST(MemoryViewTest, NormalFormAndText) {
  struct Case {
    std::vector<PositionRange> ranges;
    std::optional<std::size_t> open_from;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, 0, "0-"},
      {{}, std::nullopt, ""},
      {{{3, 5}, {0, 2}}, std::nullopt, "0-2,3-5"},
      {{{0, 2}, {2, 4}, {3, 6}}, std::nullopt, "0-6"},    // touching and overlapping ranges merge
      {{{4, 4}, {1, 2}}, std::nullopt, "1-2"},            // empty ranges vanish
      {{{0, 3}, {5, 9}}, 9, "0-3,5-"},                    // a range reaching the open end joins it
      {{{0, 3}, {5, 12}}, 9, "0-3,5-"},
      {{{0, 3}}, 7, "0-3,7-"},
  };
  for (const Case& c : cases) {
    const MemoryView view = MemoryView::of(c.ranges, c.open_from);
    EXPECT_EQ(view.text(), c.text);
    EXPECT_EQ(MemoryView::parse(c.text), view) << c.text;
  }
  EXPECT_TRUE(MemoryView().is_everything());
  EXPECT_FALSE(MemoryView::of({}, 1).is_everything());
}

TEST(MemoryViewTest, RefusesTextsItNeverWrites) {
  for (const char* text : {"-", "1", "a-b", "0-2,", ",0-2", "2-1", "0-2,2-4", "3-5,0-2", "0-,4-6", "0-3,3-", "1-1",
                           "0-99999999999999999999999"}) {
    EXPECT_THROW(MemoryView::parse(text), std::invalid_argument) << text;
  }
}

// Save A at 10 memories, talk to 15, save B, load A, talk to 18, load B, load A again: each
// step's view holds the positions of its branch.
TEST(MemoryViewTest, SaveAndLoadStory) {
  const MemoryView start;
  const MemoryView save_a = start.closed_at(10);
  EXPECT_EQ(save_a.text(), "0-10");
  const MemoryView save_b = start.closed_at(15);
  const MemoryView after_load_a = save_a.reopened_at(15);
  EXPECT_EQ(after_load_a.text(), "0-10,15-");
  EXPECT_EQ(after_load_a.count_below(18), 13u);
  EXPECT_FALSE(after_load_a.contains(12));
  EXPECT_TRUE(after_load_a.contains(16));
  const MemoryView save_c = after_load_a.closed_at(18);
  EXPECT_EQ(save_c.text(), "0-10,15-18");
  EXPECT_EQ(save_b.reopened_at(18).text(), "0-15,18-");
  EXPECT_EQ(save_c.reopened_at(18).text(), "0-10,15-");  // back to the tip of the branch: nothing lost
  EXPECT_EQ(MemoryView::nothing().reopened_at(4).text(), "4-");  // a pair the checkpoint did not know
  EXPECT_EQ(save_a.united(after_load_a.closed_at(18)).text(), "0-10,15-18");
  EXPECT_EQ(save_a.united(MemoryView()).text(), "0-");
  const std::vector<PositionRange> spans = after_load_a.spans_below(17);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1], (PositionRange{15, 17}));
  EXPECT_TRUE(after_load_a.spans_below(12).size() == 1 && after_load_a.spans_below(12)[0] == (PositionRange{0, 10}));
}

// The index's search within spans finds exactly what a search of those rows alone finds, also
// when the scan is split into pieces across the spans.
TEST(MemoryViewTest, IndexSearchWithinSpans) {
  for (const std::size_t rows : {std::size_t{50}, std::size_t{3000}}) {
    const std::size_t dimension = 256;
    VectorIndex index(dimension);
    VectorIndex alone(dimension);
    const MemoryView view = MemoryView::of({{3, 40}, {700, 1200}}, rows - rows / 3);
    std::vector<std::size_t> kept;
    for (std::size_t row = 0; row < rows; ++row) {
      std::vector<float> v(dimension);
      for (std::size_t i = 0; i < dimension; ++i) v[i] = static_cast<float>((row * 7919 + i * 104729) % 1000) - 500.0f;
      index.append(v, "m" + std::to_string(row), "{}");
      if (view.contains(row)) {
        alone.append(v, "m" + std::to_string(row), "{}");
        kept.push_back(row);
      }
    }
    std::vector<float> query(dimension, 1.0f);
    query[5] = 300.0f;
    const auto within = index.nearest_scored(query, 7, view.spans_below(rows));
    const auto expected = alone.nearest_scored(query, 7);
    ASSERT_EQ(within.size(), expected.size());
    for (std::size_t i = 0; i < within.size(); ++i) {
      EXPECT_EQ(within[i].first, kept[expected[i].first]) << rows << " rows, result " << i;
      EXPECT_EQ(within[i].second, expected[i].second);
    }
    EXPECT_TRUE(index.nearest_scored(query, 7, {}).empty());
  }
}

}  // namespace
}  // namespace npc
