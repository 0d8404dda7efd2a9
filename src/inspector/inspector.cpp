#include "inspector/inspector.hpp"

#include <vector>

#include "clients/models/openai_client.hpp"
#include "inspector/assets.hpp"
#include "inspector/memory_page.hpp"
#include "inspector/route_inputs.hpp"
#include "routes/envelope.hpp"
#include "routes/pipeline/message_context.hpp"
#include "log/log.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

namespace bhttp = boost::beast::http;
using PairState = StoreCatalogue::PairState;

constexpr const char* kJson = "application/json";

using http::error_reply;
using http::json_reply;

struct Pair {
  std::string player_id;
  std::string npc_id;
  std::string memory_key;
  PairState state = PairState::unknown;
};

// Looks the pair up in the catalogue without creating anything. A key the envelope would
// refuse names no pair.
Pair find_pair(const StoreCatalogue& catalogue, const http::RouteParams& params) {
  Pair pair{params.at("player_id"), params.at("npc_id"), {}, PairState::unknown};
  try {
    pair.memory_key = make_memory_key(pair.player_id, pair.npc_id);
  } catch (const EnvelopeError&) {
    return pair;
  }
  pair.state = catalogue.find(pair.memory_key);
  return pair;
}

// What the routes read: the open stores with their catalogue, and the embedder of searches.
struct Sources {
  OpenStores& stores;
  EmbeddingFunction& embedder;
};

Json memory_json(std::size_t position, const MemoryDoc& doc) {
  Json out = Json::object();
  out["row"] = position;  // the answers name a memory's position its row
  out["page_content"] = doc.page_content;
  out["metadata"] = doc.metadata;
  return out;
}

Json pair_head(const Pair& pair) {
  Json out = Json::object();
  out["player_id"] = pair.player_id;
  out["npc_id"] = pair.npc_id;
  out["memory_key"] = pair.memory_key;
  return out;
}

// The `limit` of a paged route: INSPECTOR_PAGE_DEFAULT when absent; nullopt when it is no
// whole number from 1 to INSPECTOR_PAGE_MAX.
std::optional<std::size_t> page_limit(const std::optional<std::string>& limit_text) {
  if (!limit_text) return INSPECTOR_PAGE_DEFAULT;
  auto parsed = parse_count(*limit_text);
  if (!parsed || *parsed < 1 || *parsed > INSPECTOR_PAGE_MAX) return std::nullopt;
  return parsed;
}

http::RawReply bad_limit() {
  return error_reply(400, "limit must be a whole number from 1 to " + std::to_string(INSPECTOR_PAGE_MAX));
}

Json pair_entry_json(const StoreCatalogue::PairEntry& pair) {
  Json entry = Json::object();
  entry["player_id"] = pair.ids.player_id;
  entry["npc_id"] = pair.ids.npc_id;
  entry["memory_key"] = pair.memory_key;
  // An unreadable store has no count to show; it is listed, so that it hides nothing else.
  entry["count"] = pair.error ? Json(nullptr) : Json(pair.count);
  entry["newest_timestamp"] = pair.newest_timestamp ? Json(*pair.newest_timestamp) : Json(nullptr);
  if (pair.error) entry["error"] = *pair.error;
  return entry;
}

// GET /api/pairs?limit=&cursor=&q= : a page of the catalogue's pairs, read from its index.
http::RawReply list_pairs(const StoreCatalogue& catalogue, const std::optional<std::string>& limit_text,
                          const std::optional<std::string>& cursor, const std::optional<std::string>& filter) {
  const std::optional<std::size_t> limit = page_limit(limit_text);
  if (!limit) return bad_limit();
  StoreCatalogue::PairPage page;
  try {
    page = catalogue.list_pairs(filter.value_or(""), cursor, *limit);
  } catch (const std::invalid_argument& e) {
    return error_reply(400, e.what());
  }
  Json pairs = Json::array();
  for (const StoreCatalogue::PairEntry& pair : page.pairs) {
    // Only ids the dialogue routes take: anything else (the split of an old store's key holding
    // bytes that are not UTF-8, say) names no pair a client could reach.
    try {
      make_memory_key(pair.ids.player_id, pair.ids.npc_id);
    } catch (const EnvelopeError&) {
      continue;
    }
    pairs.push_back(pair_entry_json(pair));
  }
  Json body = Json::object();
  body["pairs"] = std::move(pairs);
  body["next_cursor"] = page.next_cursor ? Json(*page.next_cursor) : Json(nullptr);
  return json_reply(200, body);
}

// The `branches` of the memories route: the current view when absent; nullopt for a value
// that names no listing.
std::optional<VectorStore::Branches> branches_of(const std::optional<std::string>& text) {
  if (!text || *text == "current") return VectorStore::Branches::current;
  if (*text == "all") return VectorStore::Branches::all;
  return std::nullopt;
}

// GET /api/pairs/{player_id}/{npc_id}/memories?limit=&cursor=&branches=
http::RawReply list_memories(OpenStores& stores, const Pair& pair, const std::optional<std::string>& limit_text,
                             const std::optional<std::string>& cursor_text,
                             const std::optional<std::string>& branches_text) {
  const std::optional<std::size_t> limit_or = page_limit(limit_text);
  if (!limit_or) return bad_limit();
  const std::size_t limit = *limit_or;
  std::optional<std::size_t> before;
  if (cursor_text) {
    before = parse_count(*cursor_text);
    if (!before) return error_reply(400, "cursor must be a next_cursor given by an earlier page");
  }
  const std::optional<VectorStore::Branches> branches = branches_of(branches_text);
  if (!branches) return error_reply(400, "branches must be \"current\" or \"all\"");

  MemoryPage page;
  if (pair.state == PairState::stored) {
    const StoreLease store = stores.acquire(pair.memory_key);
    page = read_memory_page(*store, before, limit, *branches);
  }
  Json body = pair_head(pair);
  body["count"] = page.count;
  body["view"] = page.view.text();
  body["stored"] = page.stored;
  const bool every_branch = *branches == VectorStore::Branches::all;
  Json memories = Json::array();
  for (const auto& placed : page.memories) {
    Json memory = memory_json(placed.position, placed.doc);
    if (every_branch) memory["in_view"] = placed.in_view;
    memories.push_back(std::move(memory));
  }
  body["memories"] = std::move(memories);
  // Positions never move, so a cursor stays right however many memories arrive meanwhile.
  body["next_cursor"] = page.next_before ? Json(std::to_string(*page.next_before)) : Json(nullptr);
  return json_reply(200, body);
}

// GET /api/pairs/{player_id}/{npc_id}/search?q= : the dialogue's own search, with the scores.
http::RawReply search_memories(const Sources& sources, const Pair& pair, const std::string& query) {
  Json results = Json::array();
  if (pair.state == PairState::stored) {
    const StoreLease store = sources.stores.acquire(pair.memory_key);
    // The same embedding and the same k as the message context, so the order is the one a
    // dialogue line with this text would see.
    const std::vector<float> embedding = sources.embedder.embed(query);
    for (const auto& found : store->search_embedded_scored(embedding, MEMORY_SEARCH_K)) {
      Json entry = memory_json(found.position, found.doc);
      entry["similarity"] = found.similarity;
      results.push_back(std::move(entry));
    }
  }
  Json body = pair_head(pair);
  body["query"] = query;
  body["results"] = std::move(results);
  return json_reply(200, body);
}

http::RawReply asset_reply(const inspector::Asset& asset, unsigned status = 200) {
  return {status, std::string(asset.content_type), std::string(asset.body)};
}

const inspector::Asset& page() {
  static const inspector::Asset* index = inspector::find_asset("index.html");
  if (index == nullptr) throw std::logic_error("the inspector page is not embedded");
  return *index;
}

boost::asio::awaitable<http::RawReply> serve_index(const http::RouteParams&, const http::Request&) {
  co_return asset_reply(page());
}

// The page reads the pair itself; the status tells a script or a crawler at once.
//
// The handlers below keep each piece of pool work in a named local and co_await only plain
// calls: GCC 12 mishandles temporaries that live across a co_await inside a coroutine.
boost::asio::awaitable<http::RawReply> serve_pair_page(Sources sources, const http::RouteParams& params,
                                                       const http::Request&) {
  auto work = [&sources, &params] { return find_pair(sources.stores.catalogue(), params); };
  const Pair pair = co_await run_on_pool(std::move(work));
  co_return asset_reply(page(), pair.state == PairState::unknown ? 404 : 200);
}

boost::asio::awaitable<http::RawReply> serve_asset(const http::RouteParams& params, const http::Request&) {
  const inspector::Asset* asset = inspector::find_asset(params.at("file"));
  // The page is served at its own paths only.
  if (asset == nullptr || asset->name == "index.html") co_return error_reply(404, "not found");
  co_return asset_reply(*asset);
}

boost::asio::awaitable<http::RawReply> serve_openapi(const http::RouteParams&, const http::Request&) {
  co_return http::RawReply{200, kJson, std::string(inspector::openapi_document())};
}

boost::asio::awaitable<http::RawReply> serve_pairs(Sources sources, const http::RouteParams&,
                                                   const http::Request& request) {
  const std::optional<std::string> limit = http::query_parameter(request, "limit");
  const std::optional<std::string> cursor = http::query_parameter(request, "cursor");
  const std::optional<std::string> filter = http::query_parameter(request, "q");
  auto work = [&sources, &limit, &cursor, &filter] {
    return list_pairs(sources.stores.catalogue(), limit, cursor, filter);
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

boost::asio::awaitable<http::RawReply> serve_memories(Sources sources, const http::RouteParams& params,
                                                      const http::Request& request) {
  const std::optional<std::string> limit = http::query_parameter(request, "limit");
  const std::optional<std::string> cursor = http::query_parameter(request, "cursor");
  const std::optional<std::string> branches = http::query_parameter(request, "branches");
  auto work = [&sources, &params, &limit, &cursor, &branches] {
    const Pair pair = find_pair(sources.stores.catalogue(), params);
    if (pair.state == PairState::unknown) return error_reply(404, "no such pair");
    try {
      return list_memories(sources.stores, pair, limit, cursor, branches);
    } catch (const PairBeingErased& e) {
      return error_reply(503, e.what());
    }
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

boost::asio::awaitable<http::RawReply> serve_search(Sources sources, const http::RouteParams& params,
                                                    const http::Request& request) {
  const std::optional<std::string> query = http::query_parameter(request, "q");
  auto work = [&sources, &params, &query] {
    const Pair pair = find_pair(sources.stores.catalogue(), params);
    if (pair.state == PairState::unknown) return error_reply(404, "no such pair");
    if (!query || query->empty()) return error_reply(400, "q must hold the text to search for");
    try {
      return search_memories(sources, pair, *query);
    } catch (const PairBeingErased& e) {
      return error_reply(503, e.what());
    } catch (const OpenAIError& e) {
      // The page shows the reason beside the search box, as the log line gives it.
      const std::string reason = std::string("the search's embedding failed: ") + e.what();
      logger()->error("GET /api/pairs/{{player_id}}/{{npc_id}}/search failed for pair key \"{}\": {}",
                      pair.memory_key, reason);
      return error_reply(502, reason);
    }
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_memory_key(std::string_view name) {
  const std::size_t separator = name.find('_');
  if (separator == std::string_view::npos || separator == 0 || separator + 1 == name.size()) return std::nullopt;
  std::pair<std::string, std::string> ids{std::string(name.substr(0, separator)),
                                          std::string(name.substr(separator + 1))};
  try {
    make_memory_key(ids.first, ids.second);
  } catch (const EnvelopeError&) {
    return std::nullopt;
  }
  return ids;
}

void add_inspector_routes(http::RouteTable& routes, OpenStores& stores, EmbeddingFunction& embedder) {
  const Sources sources{stores, embedder};
  // Each handler gets the sources as a copied parameter, not as a capture of a coroutine lambda.
  const auto with_sources = [sources](auto handler) {
    return [sources, handler](const http::RouteParams& params, const http::Request& request) {
      return handler(sources, params, request);
    };
  };
  routes.add_raw(bhttp::verb::get, "/", serve_index);
  routes.add_raw(bhttp::verb::get, "/pairs/{player_id}/{npc_id}", with_sources(serve_pair_page));
  routes.add_raw(bhttp::verb::get, "/inspector/{file}", serve_asset);
  routes.add_raw(bhttp::verb::get, "/api/pairs", with_sources(serve_pairs));
  routes.add_raw(bhttp::verb::get, "/api/pairs/{player_id}/{npc_id}/memories", with_sources(serve_memories));
  routes.add_raw(bhttp::verb::get, "/api/pairs/{player_id}/{npc_id}/search", with_sources(serve_search));
  routes.add_raw(bhttp::verb::get, "/openapi.json", serve_openapi);
  // The pair page and its reads with the ids in the query: the page uses these for ids that a
  // browser would resolve as path steps ("." and "..").
  routes.add_raw(bhttp::verb::get, "/pair", with_pair_in_query(with_sources(serve_pair_page)));
  routes.add_raw(bhttp::verb::get, "/api/pair/memories", with_pair_in_query(with_sources(serve_memories)));
  routes.add_raw(bhttp::verb::get, "/api/pair/search", with_pair_in_query(with_sources(serve_search)));
}

}  // namespace npc
