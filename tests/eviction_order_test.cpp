/*
 * Checks the order in which idle keys are given up for closing. Each case is a short script of
 * opens, leases, closes and erasures, replayed into a fresh EvictionOrder. One pass is then
 * drained, and the keys it yields are compared in sequence with the expected ones.
 */
#include "clients/store/eviction_order.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace npc {
namespace {

// Replays `steps` ("open k", "lease k", "close k", "forget k") and then takes every victim of
// one pass, passing over the keys in `busy`.
std::vector<std::string> victims_after(const std::vector<std::string>& steps, const std::set<std::string>& busy) {
  EvictionOrder order;
  for (const std::string& step : steps) {
    std::istringstream words(step);
    std::string what, key;
    words >> what >> key;
    if (what == "open") order.opened(key);
    else if (what == "lease") order.leased(key);
    else if (what == "close") order.closed(key);
    else if (what == "forget") order.forgotten(key);
    else ADD_FAILURE() << "unknown step " << step;
  }
  std::vector<std::string> victims;
  // The predicate answers whether a key may be closed now. A key the pass hands out leaves the
  // order without a call to `closed`, which is why the size checked below counts only the busy
  // ones.
  EvictionOrder::Pass pass = order.victims();
  while (auto victim = pass.next([&](const std::string& key) { return !busy.contains(key); })) victims.push_back(*victim);
  EXPECT_EQ(order.size(), busy.size()) << "every idle key closed, the busy ones left";
  return victims;
}

TEST(EvictionOrderTest, VictimsComeInTheCachesOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::set<std::string> busy;
    std::vector<std::string> victims;
  };
  // An open counts as the first lease. In the second case only `a` is leased once, against b, c, d
  // and e: 4 is more than 3 x 1, so `b` goes first. That leaves 3 against 1, no longer more, so
  // `a` follows, then c, d, e. In the erased-key case a remembered `a` would have come back as
  // leased again and gone last, not before `c`.
  const std::vector<Case> cases = {
      {"leased once first, each list least recently leased first",
       {"open a", "open b", "open c", "lease a", "open d", "lease b"}, {}, {"c", "d", "a", "b"}},
      {"leased again first once they outnumber the others three to one",
       {"open a", "open b", "open c", "open d", "open e", "lease b", "lease c", "lease d", "lease e"},
       {}, {"b", "a", "c", "d", "e"}},
      {"the order within the keys leased again decides",
       {"open a", "open b", "open c", "open d", "open e", "lease e", "lease d", "lease c", "lease b", "lease e"},
       {}, {"d", "a", "c", "b", "e"}},
      {"exactly three to one keeps the keys leased once first",
       {"open a", "open b", "open c", "open d", "lease b", "lease c", "lease d"}, {}, {"a", "b", "c", "d"}},
      {"a key reopened soon after its close counts as leased again",
       {"open a", "open b", "close a", "open c", "open a"}, {}, {"b", "c", "a"}},
      {"only as many closes are remembered as keys are open",
       {"open a", "close a", "open b", "close b", "open a", "open b"}, {}, {"a", "b"}},
      {"an erased key is not remembered",
       {"open a", "open b", "open c", "lease c", "forget a", "open a"}, {}, {"b", "a", "c"}},
      {"busy keys are passed over, once each pass",
       {"open a", "open b", "open c", "lease a", "lease c"}, {"b", "c"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(victims_after(c.steps, c.busy), c.victims);
  }
}

}  // namespace
}  // namespace npc
