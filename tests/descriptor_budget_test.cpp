#include "platform/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/descriptor_shares.hpp"

namespace npc {
namespace {

// Every share of the descriptor limit: three eighths over the model calls' handles (at least 8
// each, no bound without a limit); for the stores' connections, what the rest of the process
// leaves less a quarter kept free, at three descriptors each, never less than an eighth of the
// limit nor than 4, and just that when the rest's count is unknown; a 64th of it for loads, at
// least 4.
TEST(DescriptorSharesTest, EachShareFollowsTheLimit) {
  struct Case {
    std::optional<std::size_t> limit;
    std::optional<std::size_t> held_by_others;
    std::size_t handles;
    std::size_t model_per_handle;
    std::size_t store_connections;
    std::size_t loads;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 2, 8, 4, 4},
      {64, std::nullopt, 2, 12, 4, 4},
      {96, std::nullopt, 2, 18, 4, 4},
      {1024, std::nullopt, 2, 192, 42, 16},
      {1024, std::nullopt, 1, 384, 42, 16},
      {20000, std::nullopt, 2, 3750, 833, 312},
      {1048576, std::nullopt, 2, 196608, 43690, 16384},
      {64, 10, 2, 12, 12, 4},
      {1024, 20, 2, 192, 249, 16},
      {1024, 600, 2, 192, 56, 16},
      {1024, 900, 2, 192, 42, 16},
      {1024, 5000, 2, 192, 42, 16},
      {20000, 4100, 4, 1875, 3633, 312},
      {20000, 20000, 2, 3750, 833, 312},
      {0, 0, 2, 8, 4, 4},
      // No limit: model calls unbounded; the stores' shares those of the stand-in limit.
      {std::nullopt, std::nullopt, 2, 0, 43690, 16384},
  };
  for (const Case& c : cases) {
    const std::size_t limit = c.limit.value_or(descriptor_shares::kUnlimitedStandIn);
    SCOPED_TRACE(testing::Message() << (c.limit ? std::to_string(*c.limit) : "no limit") << " with "
                                    << (c.held_by_others ? std::to_string(*c.held_by_others) : "unknown"));
    EXPECT_EQ(descriptor_shares::model_connections_per_handle(c.limit, c.handles), c.model_per_handle);
    EXPECT_EQ(descriptor_shares::store_connections(limit, c.held_by_others), c.store_connections);
    EXPECT_EQ(descriptor_shares::store_loads(limit), c.loads);
  }
}

// An attempt that runs short is retried after each release that freed something, four tries in
// all, and OutOfDescriptors leaves once the tries are spent or nothing was freed; any other
// failure leaves at once, unretried.
TEST(DescriptorBudgetTest, WithDescriptorRetriesOnlyWhileReleasesFreeSomething) {
  struct Case {
    const char* name;
    int short_tries;           // tries that find no descriptor before one succeeds
    std::size_t freed;         // by each release
    bool other_failure;        // the first try fails otherwise
    int expected_tries;
    int expected_releases;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"a free descriptor", 0, 1, false, 1, 0, true},
      {"short twice, freed each time", 2, 1, false, 3, 2, true},
      {"short on the last try", 3, 1, false, 4, 3, true},
      {"short every time", 100, 1, false, 4, 3, false},
      {"nothing freed", 100, 0, false, 1, 1, false},
      {"another failure", 0, 1, true, 1, 0, false},
  };
  DescriptorBudget& budget = DescriptorBudget::process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int releases = 0;
    std::vector<std::size_t> asked;
    DescriptorBudget::Releaser releaser = budget.add_releaser("test", DescriptorBudget::Reach::connections, [&](std::size_t wanted) {
      ++releases;
      asked.push_back(wanted);
      return c.freed;
    });
    int tries = 0;
    auto attempt = [&] {
      ++tries;
      if (c.other_failure) throw std::invalid_argument("not a shortage");
      if (tries <= c.short_tries) throw OutOfDescriptors("Too many open files");
      return 7;
    };
    if (c.answered) {
      EXPECT_EQ(budget.with_descriptor(attempt), 7);
    } else if (c.other_failure) {
      EXPECT_THROW(budget.with_descriptor(attempt), std::invalid_argument);
    } else {
      EXPECT_THROW(budget.with_descriptor(attempt), OutOfDescriptors);
    }
    EXPECT_EQ(tries, c.expected_tries);
    EXPECT_EQ(releases, c.expected_releases);
    for (std::size_t wanted : asked) EXPECT_EQ(wanted, descriptor_shares::kClosedPerRelease);
  }
}

// A release asks every registered releaser within its reach and adds up what they closed: the
// stores' releaser only when the caller may close stores. A releaser that has gone is not
// asked, one that throws counts as none, and a release asked for from inside a releaser frees
// nothing more (it would call the releasers again, from within).
TEST(DescriptorBudgetTest, AReleaseAsksEachReleaserWithinItsReach) {
  using Reach = DescriptorBudget::Reach;
  DescriptorBudget& budget = DescriptorBudget::process();
  int nested_calls = 0;
  std::size_t nested_freed = 99;
  DescriptorBudget::Releaser connections = budget.add_releaser("connections", Reach::connections, [](std::size_t) { return 3u; });
  DescriptorBudget::Releaser failing = budget.add_releaser(
      "failing", Reach::connections, [](std::size_t) -> std::size_t { throw std::runtime_error("cannot close"); });
  DescriptorBudget::Releaser nested = budget.add_releaser("nested", Reach::connections, [&](std::size_t) {
    ++nested_calls;
    nested_freed = budget.release(Reach::stores);
    return 2u;
  });
  std::optional<DescriptorBudget::Releaser> stores = budget.add_releaser("stores", Reach::stores, [](std::size_t) { return 5u; });
  EXPECT_EQ(budget.release(Reach::connections), 5u);
  EXPECT_EQ(budget.release(Reach::stores), 10u);
  EXPECT_EQ(nested_calls, 2);
  EXPECT_EQ(nested_freed, 0u);
  stores.reset();
  EXPECT_EQ(budget.release(Reach::stores), 5u);
  DescriptorBudget::Releaser moved = std::move(connections);
  EXPECT_EQ(budget.release(Reach::stores), 5u) << "a moved releaser stays registered once";
}

}  // namespace
}  // namespace npc
