// One page of the inspector's memories read under the pair's view: what each listing holds,
// and that a view changed by a return to a checkpoint while the page is read never mixes in.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clients/store/checkpoint_book.hpp"
#include "clients/store/sqlite/sqlite_vector_store.hpp"
#include "inspector/memory_page.hpp"

namespace npc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using Branches = VectorStore::Branches;

// The views a store reads, one per call in turn; the last one stays.
class SequenceOfViews final : public ViewSource {
 public:
  explicit SequenceOfViews(std::vector<MemoryView> views) : views_(std::move(views)) {}
  std::shared_ptr<const MemoryView> view_of(const std::string&) const override {
    const std::size_t call = calls_++;
    return std::make_shared<const MemoryView>(views_[std::min(call, views_.size() - 1)]);
  }

 private:
  const std::vector<MemoryView> views_;
  mutable std::atomic<std::size_t> calls_{0};
};

class MemoryPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "memory-page-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto store = SqliteVectorStore::open(dir_, "alice_brom", "fake-embedding-1");
    for (int i = 0; i < 8; ++i) store->add_embedded(MemoryDoc{"m" + std::to_string(i), Json::object()}, {1.0f, 0.0f});
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The eight memories m0..m7, read with `views` in turn.
  std::unique_ptr<SqliteVectorStore> open(std::vector<MemoryView> views) const {
    return SqliteVectorStore::open(dir_, "alice_brom", "fake-embedding-1", ConnectionPool::shared(),
                                   std::make_shared<SequenceOfViews>(std::move(views)));
  }

  // "position" for a memory in view, "position-" for one outside it.
  static std::vector<std::string> marks(const MemoryPage& page) {
    std::vector<std::string> out;
    for (const auto& placed : page.memories) {
      EXPECT_EQ(placed.doc.page_content, "m" + std::to_string(placed.position));
      out.push_back(std::to_string(placed.position) + (placed.in_view ? "" : "-"));
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(MemoryPageTest, ListsTheViewOrEveryBranchMarkedAndWhereTheNextPageStarts) {
  const MemoryView everything;
  // A return to a checkpoint at 3 memories when the store held 5: positions 3 and 4 are the
  // abandoned branch.
  const MemoryView returned = MemoryView::of({{0, 3}}, 5);
  struct Case {
    const char* name;
    MemoryView view;
    std::optional<std::size_t> before;
    std::size_t limit;
    Branches branches;
    std::size_t count;
    std::vector<std::string> marks;
    std::optional<std::size_t> next_before;
  };
  const std::nullopt_t last = std::nullopt;
  const std::vector<Case> cases = {
      {"never returned", everything, std::nullopt, 50, Branches::current, 8, {"7", "6", "5", "4", "3", "2", "1", "0"}, last},
      {"never returned, every branch", everything, std::nullopt, 3, Branches::all, 8, {"7", "6", "5"}, 5},
      {"the view only", returned, std::nullopt, 50, Branches::current, 6, {"7", "6", "5", "2", "1", "0"}, last},
      {"a page across the gap", returned, 6, 2, Branches::current, 6, {"5", "2"}, 2},
      {"every branch, marked", returned, std::nullopt, 50, Branches::all, 6,
       {"7", "6", "5", "4-", "3-", "2", "1", "0"}, last},
      {"every branch from a cursor", returned, 5, 2, Branches::all, 6, {"4-", "3-"}, 3},
      {"nothing older in view", MemoryView::of({}, 3), std::nullopt, 5, Branches::current, 5,
       {"7", "6", "5", "4", "3"}, last},
      {"a view that holds nothing", MemoryView::nothing(), std::nullopt, 50, Branches::current, 0, {}, last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryPage page = read_memory_page(*open({c.view}), c.before, c.limit, c.branches);
    EXPECT_EQ(page.view, c.view);
    EXPECT_EQ(page.stored, 8u);
    EXPECT_EQ(page.count, c.count);
    EXPECT_THAT(marks(page), ElementsAreArray(c.marks));
    EXPECT_EQ(page.next_before, c.next_before);
  }
}

// A store reads its view at every call: the page takes the view before and after its reads,
// and reads again when they differ, so its view, count and memories are all of one view.
TEST_F(MemoryPageTest, AViewChangedWhileThePageIsReadIsReadAgainWhole) {
  const MemoryView before_return;  // everything
  const MemoryView after_return = MemoryView::of({{0, 3}}, 5);
  for (const Branches branches : {Branches::current, Branches::all}) {
    SCOPED_TRACE(branches == Branches::all ? "every branch" : "the view only");
    // The return lands after the page took its first view, before it listed the memories.
    const MemoryPage page = read_memory_page(*open({before_return, after_return}), std::nullopt, 50, branches);
    EXPECT_EQ(page.view, after_return);
    EXPECT_EQ(page.count, 6u);
    if (branches == Branches::all) {
      EXPECT_THAT(marks(page), ElementsAreArray({"7", "6", "5", "4-", "3-", "2", "1", "0"}));
    } else {
      EXPECT_THAT(marks(page), ElementsAreArray({"7", "6", "5", "2", "1", "0"}));
    }
  }
  // Views that change at every read still get an answer.
  std::vector<MemoryView> restless;
  for (std::size_t i = 0; i < 20; ++i) restless.push_back(MemoryView::of({{0, 1}}, 2 + i));
  const MemoryPage page = read_memory_page(*open(restless), std::nullopt, 50, Branches::current);
  EXPECT_EQ(page.count, page.view.count_below(8));
}

}  // namespace
}  // namespace npc
