#include "saves/transfer_routes.hpp"

#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "clients/store/store_error.hpp"
#include "routes/envelope.hpp"
#include "saves/checkpoint_routes.hpp"
#include "saves/player_file.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

namespace bhttp = boost::beast::http;
using http::error_reply;
using http::json_reply;

// Why the file's pairs are not the path's player's, as the dialogue routes would key them.
std::optional<std::string> pairs_problem(const PlayerState& state, const std::string& player_id) {
  for (const KeptPair& pair : state.pairs) {
    std::string memory_key;
    try {
      memory_key = make_memory_key(pair.ids.player_id, pair.ids.npc_id);
    } catch (const EnvelopeError& e) {
      return "the player's file holds a pair no route can name: " + std::string(e.what());
    }
    if (pair.ids.player_id != player_id)
      return "the player's file holds a pair of the player \"" + pair.ids.player_id + "\", not of \"" + player_id +
             "\"";
    if (pair.memory_key != memory_key)
      return "the player's file is damaged: its pair " + pair.ids.player_id + "/" + pair.ids.npc_id +
             " has the memory key \"" + pair.memory_key + "\", not \"" + memory_key + "\"";
  }
  return std::nullopt;
}

// The dimension of the memories this service holds already: that of the first pair with
// memories whose store opens; none while no pair has any.
std::optional<std::size_t> held_dimension(OpenStores& stores) {
  const StoreCatalogue& catalogue = stores.catalogue();
  for (const std::string& memory_key : catalogue.keys()) {
    try {
      if (catalogue.find(memory_key) != StoreCatalogue::PairState::stored) continue;
      if (catalogue.summarize(memory_key).count == 0) continue;
      StoreLease lease = stores.acquire(memory_key);
      if (const std::size_t dimension = lease->dimension(); dimension != 0) return dimension;
    } catch (const StoreError&) {
      // An unreadable store says nothing of the others' dimension.
    }
  }
  return std::nullopt;
}

// The pairs here whose stores may hold the player's memories: those of the file's keys, and
// every one whose store records a pair of the player or predates recorded pairs and may be
// the player's. Pairs that do not exist here are asked nothing.
std::set<std::string> keys_of_player(const StoreCatalogue& catalogue, const PlayerState& state) {
  std::set<std::string> in_file;
  for (const KeptPair& pair : state.pairs) in_file.insert(pair.memory_key);
  const std::string prefix = state.player_id + "_";
  std::set<std::string> keys;
  for (const std::string& memory_key : catalogue.keys()) {
    if (in_file.contains(memory_key)) {
      keys.insert(memory_key);
      continue;
    }
    if (!memory_key.starts_with(prefix)) continue;
    const PairRecord record = catalogue.pairs_of(memory_key);
    bool theirs = !record.complete;
    for (const PairIds& pair : record.pairs) theirs = theirs || pair.player_id == state.player_id;
    if (theirs) keys.insert(memory_key);
  }
  return keys;
}

bool holds_memories(const StoreCatalogue& catalogue, const std::string& memory_key) {
  return catalogue.find(memory_key) == StoreCatalogue::PairState::stored && catalogue.summarize(memory_key).count > 0;
}

// The first of `keys` whose store holds memories; none when none does.
std::optional<std::string> first_with_memories(const StoreCatalogue& catalogue, const std::set<std::string>& keys) {
  for (const std::string& memory_key : keys)
    if (holds_memories(catalogue, memory_key)) return memory_key;
  return std::nullopt;
}

http::RawReply already_here(const std::string& player_id, const std::string& memory_key) {
  return error_reply(409, "the player \"" + player_id + "\" has memories here already (in \"" + memory_key +
                              "\"); an import never merges two pasts: erase the player first to replace them");
}

// Closes the stores of `keys` (pairs here without memories) and removes those pairs, so that
// no store stays open over a file the import writes: the import makes its pairs anew.
void clear_empty_pairs(OpenStores& stores, const std::set<std::string>& keys) {
  StoreCatalogue& catalogue = stores.catalogue();
  for (const std::string& memory_key : keys)
    stores.erase(memory_key, [&] { return !holds_memories(catalogue, memory_key); });
}

// Runs `write` while every key from `key` to `end` is held as an erasure holds it: no store of
// them is open, and a dialogue request for one is refused (503, to try again) instead of storing
// into a pair the write is placing, which a crash before the write's end would undo. Removes
// nothing. The keys are taken in order, so two writes never wait on each other's keys.
void holding_keys(OpenStores& stores, std::set<std::string>::const_iterator key,
                  std::set<std::string>::const_iterator end, const std::function<void()>& write) {
  if (key == end) {
    write();
    return;
  }
  stores.erase(*key, [&] {
    holding_keys(stores, std::next(key), end, write);
    return false;
  });
}

std::size_t kept_memories(const PlayerState& state) {
  std::size_t count = 0;
  for (const KeptPair& pair : state.pairs)
    for (const KeptMemory& memory : pair.memories) count += memory.embedding.empty() ? 0 : 1;
  return count;
}

// GET /api/players/{player_id}/export
http::RawReply export_player(const CheckpointBook& book, const std::string& player_id) {
  if (auto problem = player_id_problem(player_id)) return error_reply(400, *problem);
  std::string file = encode_player_file(book.read_player(player_id));
  return http::RawReply{200, "application/octet-stream", std::move(file)};
}

// POST /api/players/{player_id}/import
http::RawReply import_player(OpenStores& stores, CheckpointBook& book, const std::string& embedding_model,
                             const std::string& player_id, const std::string& body) {
  if (auto problem = player_id_problem(player_id)) return error_reply(400, *problem);
  PlayerState state;
  try {
    state = decode_player_file(body);
  } catch (const PlayerFileError& e) {
    return error_reply(400, e.what());
  }
  if (state.player_id != player_id)
    return error_reply(400, "the player's file holds the memory of the player \"" + state.player_id +
                                "\", not of \"" + player_id + "\"");
  if (auto problem = pairs_problem(state, player_id)) return error_reply(400, *problem);
  for (const KeptCheckpoint& checkpoint : state.checkpoints)
    if (!is_checkpoint_name(checkpoint.name))
      return error_reply(400, "the player's file holds a checkpoint name no route takes: \"" + checkpoint.name + "\"");
  if (state.embedding_model != embedding_model)
    return error_reply(400, "the player's file holds memories embedded with \"" + state.embedding_model +
                                "\"; this service embeds with \"" + embedding_model + "\"");
  const StoreCatalogue& catalogue = stores.catalogue();
  const std::set<std::string> keys = keys_of_player(catalogue, state);
  if (auto memory_key = first_with_memories(catalogue, keys)) return already_here(player_id, *memory_key);
  if (!book.list(player_id).empty())
    return error_reply(409, "the player \"" + player_id +
                                "\" has checkpoints here already; an import never merges two pasts: erase the player first");
  if (state.dimension != 0) {
    if (auto held = held_dimension(stores); held && *held != state.dimension)
      return error_reply(400, "the player's file holds embeddings of " + std::to_string(state.dimension) +
                                  " dimensions; the memories held here have " + std::to_string(*held));
  }
  clear_empty_pairs(stores, keys);
  std::set<std::string> written;
  for (const KeptPair& pair : state.pairs) written.insert(pair.memory_key);
  try {
    holding_keys(stores, written.begin(), written.end(), [&] { book.write_player(state); });
  } catch (const PlayerAlreadyStored& e) {
    return error_reply(409, std::string(e.what()) + "; an import never merges two pasts: erase the player first");
  }
  return json_reply(200, Json{{"player_id", player_id},
                              {"pairs", state.pairs.size()},
                              {"memories", kept_memories(state)},
                              {"checkpoints", state.checkpoints.size()}});
}

// What the routes use, all outliving them.
struct Targets {
  OpenStores* stores;
  CheckpointBook* book;
  std::string embedding_model;
};

// The handlers keep each piece of pool work in a named local and co_await only plain calls:
// GCC 12 mishandles temporaries that live across a co_await inside a coroutine.
boost::asio::awaitable<http::RawReply> serve_export(const Targets* targets, const http::RouteParams& params) {
  auto work = [targets, &params] { return export_player(*targets->book, params.at("player_id")); };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

boost::asio::awaitable<http::RawReply> serve_import(const Targets* targets, const http::RouteParams& params,
                                                    const http::Request& request) {
  auto work = [targets, &params, &request] {
    return import_player(*targets->stores, *targets->book, targets->embedding_model, params.at("player_id"),
                         request.body());
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

}  // namespace

void add_transfer_routes(http::RouteTable& routes, OpenStores& stores, CheckpointBook& book,
                         std::string embedding_model) {
  // Shared by both routes, kept as long as the route table's handlers are.
  auto targets = std::make_shared<const Targets>(Targets{&stores, &book, std::move(embedding_model)});
  routes.add_large(bhttp::verb::get, "/api/players/{player_id}/export",
                   [targets](const http::RouteParams& params, const http::Request&) {
                     return serve_export(targets.get(), params);
                   },
                   0);
  routes.add_large(bhttp::verb::post, "/api/players/{player_id}/import",
                   [targets](const http::RouteParams& params, const http::Request& request) {
                     return serve_import(targets.get(), params, request);
                   },
                   MAX_PLAYER_FILE_BYTES);
}

}  // namespace npc
