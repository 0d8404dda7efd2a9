/*
 * Checks how a route table picks a route for a method and a request target. Each case fills a
 * fresh table with seven method-and-pattern pairs, asks it for one match and compares the outcome.
 * For a found route it also compares the pattern and the decoded parameters. The handlers are
 * placeholders, because the test stops at the match and runs no route.
 */
#include "http/route_table.hpp"

#include <gtest/gtest.h>

namespace npc::http {
namespace {

namespace bhttp = boost::beast::http;

// The co_return makes this a coroutine, which gives it the form a handler needs. Its empty object
// is not read by the test.
boost::asio::awaitable<Json> no_op(const RouteParams&, const Request&) { co_return Json::object(); }

// The pattern and the parameters are compared for a found route alone, so the cases with another
// outcome leave them empty.
struct MatchCase {
  const char* name;
  bhttp::verb method;
  const char* target;
  RouteTable::Outcome outcome;
  const char* pattern;  // of the matched route
  // Compared as a sequence, so the pairs stand in the order of the pattern: player_id before
  // npc_id or name.
  std::vector<std::pair<std::string, std::string>> params;
};

class RouteTableMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouteTableMatch, GivesOutcomeAndDecodedParameters) {
  RouteTable table;
  table.add(bhttp::verb::post, "/prompt/{player_id}/{npc_id}", no_op);
  table.add(bhttp::verb::post, "/chat/{player_id}/{npc_id}", no_op);
  table.add(bhttp::verb::post, "/save/{player_id}/{npc_id}", no_op);
  table.add(bhttp::verb::get, "/api/pairs/{player_id}/{npc_id}", no_op);
  // A literal segment owns its path against a parameter in the same place, whichever comes first.
  table.add(bhttp::verb::post, "/api/players/{player_id}/checkpoints/{name}", no_op);
  table.add(bhttp::verb::delete_, "/api/players/{player_id}/checkpoints/{name}", no_op);
  // Added after the parameter patterns on purpose: a POST to .../checkpoints/prune must still
  // reach this route. A DELETE there must give method_not_allowed instead of falling back to
  // {name} with the value "prune".
  table.add(bhttp::verb::post, "/api/players/{player_id}/checkpoints/prune", no_op);

  const MatchCase& c = GetParam();
  auto match = table.match(c.method, c.target);
  EXPECT_EQ(match.outcome, c.outcome);
  if (c.outcome == RouteTable::Outcome::found) {
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.route->pattern, c.pattern);
    EXPECT_EQ(match.params.items(), c.params);
  }
}

using O = RouteTable::Outcome;
// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores. The target is split at its slashes before decoding: /prompt/a%2Fb/c
// gives "a/b" and "c", not three parameters.
INSTANTIATE_TEST_SUITE_P(
    Targets, RouteTableMatch,
    ::testing::Values(
        MatchCase{"plain", bhttp::verb::post, "/chat/p1/n1", O::found, "/chat/{player_id}/{npc_id}",
                  {{"player_id", "p1"}, {"npc_id", "n1"}}},
        MatchCase{"percent_decoded", bhttp::verb::post, "/save/J%C3%A9r%C3%B4me/old%20smith", O::found,
                  "/save/{player_id}/{npc_id}", {{"player_id", "Jérôme"}, {"npc_id", "old smith"}}},
        MatchCase{"encoded_slash_stays_in_segment", bhttp::verb::post, "/prompt/a%2Fb/c", O::found,
                  "/prompt/{player_id}/{npc_id}", {{"player_id", "a/b"}, {"npc_id", "c"}}},
        MatchCase{"query_ignored", bhttp::verb::post, "/chat/a/b?x=1", O::found, "/chat/{player_id}/{npc_id}",
                  {{"player_id", "a"}, {"npc_id", "b"}}},
        MatchCase{"other_method", bhttp::verb::get, "/chat/a/b", O::method_not_allowed, "", {}},
        MatchCase{"head_of_a_get_route", bhttp::verb::head, "/api/pairs/a/b", O::found,
                  "/api/pairs/{player_id}/{npc_id}", {{"player_id", "a"}, {"npc_id", "b"}}},
        MatchCase{"head_without_a_get_route", bhttp::verb::head, "/chat/a/b", O::method_not_allowed, "", {}},
        MatchCase{"literal_segment_owns_its_path", bhttp::verb::post, "/api/players/a/checkpoints/prune", O::found,
                  "/api/players/{player_id}/checkpoints/prune", {{"player_id", "a"}}},
        MatchCase{"literal_segment_under_another_method", bhttp::verb::delete_, "/api/players/a/checkpoints/prune",
                  O::method_not_allowed, "", {}},
        MatchCase{"parameter_beside_a_literal", bhttp::verb::delete_, "/api/players/a/checkpoints/slot", O::found,
                  "/api/players/{player_id}/checkpoints/{name}", {{"player_id", "a"}, {"name", "slot"}}},
        MatchCase{"unknown_path", bhttp::verb::post, "/talk/a/b", O::not_found, "", {}},
        MatchCase{"too_few_segments", bhttp::verb::post, "/chat/a", O::not_found, "", {}},
        MatchCase{"trailing_slash", bhttp::verb::post, "/chat/a/b/", O::not_found, "", {}},
        MatchCase{"empty_parameter", bhttp::verb::post, "/chat//b", O::not_found, "", {}},
        MatchCase{"root", bhttp::verb::post, "/", O::not_found, "", {}},
        MatchCase{"not_a_path", bhttp::verb::post, "http//x y", O::bad_target, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npc::http
