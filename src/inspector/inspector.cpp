#include "inspector/inspector.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/url/parse.hpp>

#include "clients/store/vector_store.hpp"
#include "inspector/assets.hpp"
#include "routes/envelope.hpp"
#include "routes/pipeline/message_context.hpp"
#include "routes/npc_chat.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

constexpr const char* kJson = "application/json";

http::RawReply json_reply(unsigned status, const Json& body) { return {status, kJson, body.dump()}; }

http::RawReply error_reply(unsigned status, std::string_view reason) {
  return json_reply(status, Json{{"error", reason}});
}

// The query parameter `name` of the request target, percent-decoded ("+" reads as a space, as
// browsers send form text); nullopt when the target has none.
std::optional<std::string> query_parameter(const http::Request& request, std::string_view name) {
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return std::nullopt;
  for (const auto& param : target->params()) {
    if (param.key == name) return std::string(param.value);
  }
  return std::nullopt;
}

// A whole decimal number without sign or spaces; nullopt for anything else or an overflow.
std::optional<std::size_t> parse_count(const std::string& text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Where a pair stands on disk. Only `stored` pairs have a store to open.
enum class PairState { unknown, without_store, stored };

struct Pair {
  std::string player_id;
  std::string npc_id;
  std::string memory_key;
  PairState state = PairState::unknown;
};

// Looks the pair up on disk without creating anything. A key the envelope would refuse names
// no pair. A directory whose store file is missing or still empty belongs to a pair whose store
// was never written (its first request failed before the store was made): it has no memories.
Pair find_pair(const http::RouteParams& params) {
  Pair pair{params.at("player_id"), params.at("npc_id"), {}, PairState::unknown};
  try {
    pair.memory_key = make_memory_key(pair.player_id, pair.npc_id);
  } catch (const EnvelopeError&) {
    return pair;
  }
  const fs::path directory = VECTOR_STORE_DIR / pair.memory_key;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return pair;
  const fs::path file = VectorStore::file_in(directory);
  const bool has_file = fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
  pair.state = has_file ? PairState::stored : PairState::without_store;
  return pair;
}

Json memory_json(std::size_t row, const MemoryDoc& doc) {
  Json out = Json::object();
  out["row"] = row;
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

// GET /api/pairs: every directory under the store root that a pair can own, by key.
Json list_pairs() {
  std::vector<std::pair<std::string, fs::path>> directories;
  std::error_code ec;
  for (fs::directory_iterator it(VECTOR_STORE_DIR, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) directories.emplace_back(it->path().filename().string(), it->path());
  }
  std::sort(directories.begin(), directories.end());

  Json pairs = Json::array();
  for (const auto& [name, directory] : directories) {
    auto ids = split_memory_key(name);
    if (!ids) continue;
    Json entry = Json::object();
    entry["player_id"] = ids->first;
    entry["npc_id"] = ids->second;
    entry["memory_key"] = name;
    try {
      // Read from the file, not through the registry: listing must not load every store.
      const VectorStore::Summary summary = VectorStore::read_summary(directory);
      entry["count"] = summary.count;
      entry["newest_timestamp"] = nullptr;
      if (summary.newest && summary.newest->metadata.is_object()) {
        auto timestamp = summary.newest->metadata.find("timestamp");
        if (timestamp != summary.newest->metadata.end() && timestamp->is_string())
          entry["newest_timestamp"] = *timestamp;
      }
    } catch (const StoreError& e) {
      // One unreadable store must not hide the others.
      entry["count"] = nullptr;
      entry["newest_timestamp"] = nullptr;
      entry["error"] = e.what();
    }
    pairs.push_back(std::move(entry));
  }
  return Json{{"pairs", std::move(pairs)}};
}

// GET /api/pairs/{player_id}/{npc_id}/memories?limit=&cursor=
http::RawReply list_memories(const Pair& pair, const std::optional<std::string>& limit_text,
                             const std::optional<std::string>& cursor_text) {
  std::size_t limit = INSPECTOR_PAGE_DEFAULT;
  if (limit_text) {
    auto parsed = parse_count(*limit_text);
    if (!parsed || *parsed < 1 || *parsed > INSPECTOR_PAGE_MAX)
      return error_reply(400, "limit must be a whole number from 1 to " + std::to_string(INSPECTOR_PAGE_MAX));
    limit = *parsed;
  }
  std::optional<std::size_t> before;
  if (cursor_text) {
    before = parse_count(*cursor_text);
    if (!before) return error_reply(400, "cursor must be a next_cursor given by an earlier page");
  }

  std::size_t count = 0;
  std::vector<VectorStore::RowDoc> docs;
  if (pair.state == PairState::stored) {
    const VectorStore& store = NPCChatRouter::get_vector_store(pair.memory_key);
    // One snapshot of the size for the whole page: adds may land while it is read.
    count = store.size();
    docs = store.newest(before.value_or(count), limit);
  }
  Json body = pair_head(pair);
  body["count"] = count;
  Json memories = Json::array();
  for (const auto& [row, doc] : docs) memories.push_back(memory_json(row, doc));
  body["memories"] = std::move(memories);
  // Rows never move, so a cursor stays right however many memories arrive meanwhile.
  const bool more = !docs.empty() && docs.back().row > 0;
  body["next_cursor"] = more ? Json(std::to_string(docs.back().row)) : Json(nullptr);
  return json_reply(200, body);
}

// GET /api/pairs/{player_id}/{npc_id}/search?q= : the dialogue's own search, with the scores.
http::RawReply search_memories(const Pair& pair, const std::string& query) {
  Json results = Json::array();
  if (pair.state == PairState::stored) {
    const VectorStore& store = NPCChatRouter::get_vector_store(pair.memory_key);
    // The same embedding and the same k as the message context, so the order is the one a
    // dialogue line with this text would see.
    const std::vector<float> embedding = store.embedder().embed(query);
    for (const auto& found : store.search_embedded_scored(embedding, MEMORY_SEARCH_K)) {
      Json entry = memory_json(found.row, found.doc);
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
boost::asio::awaitable<http::RawReply> serve_pair_page(const http::RouteParams& params, const http::Request&) {
  auto work = [&params] { return find_pair(params); };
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

boost::asio::awaitable<Json> serve_pairs(const http::RouteParams&, const http::Request&) {
  auto work = [] { return list_pairs(); };
  Json pairs = co_await run_on_pool(std::move(work));
  co_return pairs;
}

boost::asio::awaitable<http::RawReply> serve_memories(const http::RouteParams& params,
                                                      const http::Request& request) {
  const std::optional<std::string> limit = query_parameter(request, "limit");
  const std::optional<std::string> cursor = query_parameter(request, "cursor");
  auto work = [&params, &limit, &cursor] {
    const Pair pair = find_pair(params);
    if (pair.state == PairState::unknown) return error_reply(404, "no such pair");
    return list_memories(pair, limit, cursor);
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

boost::asio::awaitable<http::RawReply> serve_search(const http::RouteParams& params, const http::Request& request) {
  const std::optional<std::string> query = query_parameter(request, "q");
  auto work = [&params, &query] {
    const Pair pair = find_pair(params);
    if (pair.state == PairState::unknown) return error_reply(404, "no such pair");
    if (!query || query->empty()) return error_reply(400, "q must hold the text to search for");
    return search_memories(pair, *query);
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

void add_inspector_routes(http::RouteTable& routes) {
  routes.add_raw(bhttp::verb::get, "/", serve_index);
  routes.add_raw(bhttp::verb::get, "/pairs/{player_id}/{npc_id}", serve_pair_page);
  routes.add_raw(bhttp::verb::get, "/inspector/{file}", serve_asset);
  routes.add(bhttp::verb::get, "/api/pairs", serve_pairs);
  routes.add_raw(bhttp::verb::get, "/api/pairs/{player_id}/{npc_id}/memories", serve_memories);
  routes.add_raw(bhttp::verb::get, "/api/pairs/{player_id}/{npc_id}/search", serve_search);
  routes.add_raw(bhttp::verb::get, "/openapi.json", serve_openapi);
}

}  // namespace npc
