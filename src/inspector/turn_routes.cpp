/*
 * Serves the kept turns of a pair as JSON, either a page of summaries or one whole turn. Each
 * route's handler gathers its inputs and hands a piece of work to the worker pool; the work first
 * checks the pair against the catalogue, then lets list_turns() or one_turn() read the trace
 * keeper and build the reply. The path routes and the query routes share the same two handlers,
 * and the handlers share nothing but the references in Sources.
 */
#include "inspector/turn_routes.hpp"

#include <string>

#include "inspector/route_inputs.hpp"
#include "routes/envelope.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

namespace bhttp = boost::beast::http;
using http::error_reply;
using http::json_reply;

// Owns neither object: a copy carries the same two references, so each handler can take its own by
// value.
struct Sources {
  OpenStores& stores;
  const TraceKeeper& traces;
};

// Whether the catalogue has the pair; ids the envelope refuses name no pair.
bool known_pair(const StoreCatalogue& catalogue, const std::string& player_id, const std::string& npc_id) {
  try {
    return catalogue.find(make_memory_key(player_id, npc_id)) != StoreCatalogue::PairState::unknown;
  } catch (const EnvelopeError&) {
    return false;
  }
}

http::RawReply list_turns(const TraceKeeper& traces, const std::string& player_id, const std::string& npc_id,
                          const std::optional<std::string>& limit_text, const std::optional<std::string>& cursor_text) {
  std::size_t limit = TURNS_PAGE_DEFAULT;
  if (limit_text) {
    auto parsed = parse_count(*limit_text);
    // Zero is refused as well as anything above the maximum, so newest() is always asked for at
    // least one turn.
    if (!parsed || *parsed < 1 || *parsed > TURNS_PAGE_MAX)
      return error_reply(400, "limit must be a whole number from 1 to " + std::to_string(TURNS_PAGE_MAX));
    limit = *parsed;
  }
  std::optional<std::uint64_t> before;
  if (cursor_text) {
    auto parsed = parse_count(*cursor_text);
    if (!parsed) return error_reply(400, "cursor must be a next_cursor given by an earlier page");
    before = *parsed;
  }
  // Without a cursor `before` is empty; with one it holds the id on which the earlier page ended.
  const TraceKeeper::Page page = traces.newest(player_id, npc_id, before, limit);
  Json body = Json::object();
  body["player_id"] = player_id;
  body["npc_id"] = npc_id;
  body["traced_turns_per_pair"] = traces.enabled() ? traces.limits().per_pair : 0;
  body["count"] = page.count;
  Json turns = Json::array();
  for (const auto& turn : page.turns) turns.push_back(summary_json(*turn));
  body["turns"] = std::move(turns);
  // The cursor is the id of the last turn on this page, as a string: if a page ends with turn 41
  // and more remain, next_cursor is "41" and comes back as `before` = 41. back() needs a non-empty
  // page, so this relies on `more` being set only when the page has turns.
  body["next_cursor"] = page.more ? Json(std::to_string(page.turns.back()->id)) : Json(nullptr);
  return json_reply(200, body);
}

http::RawReply one_turn(const TraceKeeper& traces, const std::string& player_id, const std::string& npc_id,
                        const std::string& turn_text) {
  const std::optional<std::size_t> id = parse_count(turn_text);
  // An id that is not a whole number skips the lookup and gets the same 404 as a turn that is not
  // kept.
  const auto turn = id ? traces.find(player_id, npc_id, *id) : nullptr;
  if (!turn) return error_reply(404, "no such turn: only the last turns of a pair are kept, and none across a restart");
  return json_reply(200, to_json(*turn));
}

// The handlers keep each piece of pool work in a named local and co_await only plain calls:
// GCC 12 mishandles temporaries that live across a co_await inside a coroutine.
boost::asio::awaitable<http::RawReply> serve_turns(Sources sources, const http::RouteParams& params,
                                                   const http::Request& request) {
  const std::optional<std::string> limit = http::query_parameter(request, "limit");
  const std::optional<std::string> cursor = http::query_parameter(request, "cursor");
  // The work captures by reference: `limit` and `cursor` live in this coroutine's frame, which
  // stays suspended until the pool hands back the reply, while `params` belongs to the caller and
  // must last as long.
  auto work = [&sources, &params, &limit, &cursor] {
    const std::string& player_id = params.at("player_id");
    const std::string& npc_id = params.at("npc_id");
    // Checked before the limit and cursor are parsed, so an unknown pair answers 404 even when
    // those are bad.
    if (!known_pair(sources.stores.catalogue(), player_id, npc_id)) return error_reply(404, "no such pair");
    return list_turns(sources.traces, player_id, npc_id, limit, cursor);
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

boost::asio::awaitable<http::RawReply> serve_turn(Sources sources, const http::RouteParams& params,
                                                  const http::Request&) {
  auto work = [&sources, &params] {
    const std::string& player_id = params.at("player_id");
    const std::string& npc_id = params.at("npc_id");
    if (!known_pair(sources.stores.catalogue(), player_id, npc_id)) return error_reply(404, "no such pair");
    return one_turn(sources.traces, player_id, npc_id, params.at("turn_id"));
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

}  // namespace

void add_turn_routes(http::RouteTable& routes, OpenStores& stores, const TraceKeeper& traces) {
  const Sources sources{stores, traces};
  // Binds `sources` to a three-argument handler, giving the two-argument form the route table
  // takes. The closure holds a copy of Sources, so it does not depend on this function's locals.
  const auto with_sources = [sources](auto handler) -> http::RawHandler {
    return [sources, handler](const http::RouteParams& params, const http::Request& request) {
      return handler(sources, params, request);
    };
  };
  routes.add_raw(bhttp::verb::get, "/api/pairs/{player_id}/{npc_id}/turns", with_sources(serve_turns));
  routes.add_raw(bhttp::verb::get, "/api/pairs/{player_id}/{npc_id}/turns/{turn_id}", with_sources(serve_turn));
  routes.add_raw(bhttp::verb::get, "/api/pair/turns", with_pair_in_query(with_sources(serve_turns)));
  // The turn's id still comes from the path here; the wrapper passes it on after the two ids from
  // the query.
  routes.add_raw(bhttp::verb::get, "/api/pair/turns/{turn_id}", with_pair_in_query(with_sources(serve_turn)));
}

}  // namespace npc
