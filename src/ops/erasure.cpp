#include "ops/erasure.hpp"

#include <algorithm>
#include <set>

#include "routes/envelope.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

namespace bhttp = boost::beast::http;
using Verdict = ErasureJudgement::Verdict;

using http::error_reply;
using http::json_reply;

// Every way `memory_key` splits at a "_" into two ids that give the key back.
std::vector<PairIds> key_splits(const std::string& memory_key) {
  std::vector<PairIds> splits;
  for (std::size_t at = memory_key.find('_'); at != std::string::npos; at = memory_key.find('_', at + 1)) {
    if (at == 0 || at + 1 == memory_key.size()) continue;
    PairIds ids{memory_key.substr(0, at), memory_key.substr(at + 1)};
    try {
      if (make_memory_key(ids.player_id, ids.npc_id) == memory_key) splits.push_back(std::move(ids));
    } catch (const EnvelopeError&) {
    }
  }
  return splits;
}

Json pairs_json(const std::vector<PairIds>& pairs) {
  Json out = Json::array();
  for (const PairIds& pair : pairs) out.push_back(Json{{"player_id", pair.player_id}, {"npc_id", pair.npc_id}});
  return out;
}

std::string pairs_text(const std::vector<PairIds>& pairs) {
  std::string text;
  for (const PairIds& pair : pairs) text += (text.empty() ? "" : ", ") + pair.player_id + "/" + pair.npc_id;
  return text;
}

bool include_shared(const http::Request& request) {
  return http::query_parameter(request, "include_shared") == std::optional<std::string>("true");
}

// The record of a store as far as it can be read; an unreadable one says nothing of its pairs.
PairRecord record_of(const StoreCatalogue& catalogue, const std::string& memory_key) {
  try {
    return catalogue.pairs_of(memory_key);
  } catch (const StoreError&) {
    return {};
  }
}

// What the answer says of one removed store. Read while the store is closed, just before its
// files go.
Json removed_json(const StoreCatalogue& catalogue, const std::string& memory_key, const std::vector<PairIds>& pairs) {
  Json entry = Json::object();
  entry["memory_key"] = memory_key;
  try {
    entry["count"] = catalogue.summarize(memory_key).count;
  } catch (const StoreError&) {
    entry["count"] = nullptr;  // unreadable, and erased all the same
  }
  entry["pairs"] = pairs_json(pairs);
  return entry;
}

Json skipped_json(const std::string& memory_key, const ErasureJudgement& judgement) {
  Json entry = Json::object();
  entry["memory_key"] = memory_key;
  entry["reason"] = judgement.verdict == Verdict::shared ? "shared" : "ambiguous";
  entry["pairs"] = pairs_json(judgement.pairs);
  return entry;
}

// The outcome of erasing one store for a target.
struct StoreOutcome {
  enum class Kind { removed, skipped, not_theirs } kind = Kind::not_theirs;
  ErasureJudgement judgement;
  Json entry;  // removed_json or skipped_json
};

// Judges the store of `memory_key` for the target, and erases it when the judgement (and
// `shared_too`) allows. The judgement is made once before the erasure, so that a store that is
// not the target's is neither closed nor waited for, and again once the store is closed, since
// a pair may have joined it meanwhile.
StoreOutcome erase_store(OpenStores& stores, const std::string& memory_key, const std::string& player_id,
                         const std::optional<std::string>& npc_id, bool shared_too) {
  const StoreCatalogue& catalogue = stores.catalogue();
  StoreOutcome outcome;
  const auto allowed = [&]() {
    outcome.judgement = judge_erasure(memory_key, record_of(catalogue, memory_key), player_id, npc_id);
    switch (outcome.judgement.verdict) {
      case Verdict::not_theirs:
        outcome.kind = StoreOutcome::Kind::not_theirs;
        return false;
      case Verdict::shared:
      case Verdict::ambiguous:
        if (!shared_too) {
          outcome.kind = StoreOutcome::Kind::skipped;
          outcome.entry = skipped_json(memory_key, outcome.judgement);
          return false;
        }
        break;
      case Verdict::erase:
        break;
    }
    outcome.kind = StoreOutcome::Kind::removed;
    return true;
  };
  if (!allowed()) return outcome;
  const auto confirm = [&]() {
    if (!allowed()) return false;
    outcome.entry = removed_json(catalogue, memory_key, outcome.judgement.pairs);
    // While the store is closed and its key held: the key's next store starts with every
    // position in view, and no checkpoint keeps a view of it.
    stores.catalogue().checkpoints().forget_pair(memory_key);
    return true;
  };
  if (!stores.erase(memory_key, confirm) && outcome.kind == StoreOutcome::Kind::removed) {
    outcome.kind = StoreOutcome::Kind::not_theirs;  // another erasure removed it first
  }
  return outcome;
}

// Forgets the kept turns of every pair whose store was removed.
void forget_turns(TraceKeeper* traces, const StoreOutcome& outcome) {
  if (traces == nullptr || outcome.kind != StoreOutcome::Kind::removed) return;
  for (const PairIds& pair : outcome.judgement.pairs) traces->erase_pair(pair.player_id, pair.npc_id);
}

// DELETE /api/pairs/{player_id}/{npc_id}
http::RawReply erase_pair(OpenStores& stores, TraceKeeper* traces, const std::string& player_id,
                          const std::string& npc_id, bool shared_too) {
  std::string memory_key;
  try {
    memory_key = make_memory_key(player_id, npc_id);
  } catch (const EnvelopeError& e) {
    return error_reply(400, e.what());
  }
  if (stores.catalogue().find(memory_key) == StoreCatalogue::PairState::unknown)
    return error_reply(404, "no such pair");
  const StoreOutcome outcome = erase_store(stores, memory_key, player_id, npc_id, shared_too);
  forget_turns(traces, outcome);
  switch (outcome.kind) {
    case StoreOutcome::Kind::not_theirs:
      return error_reply(404, "no such pair");
    case StoreOutcome::Kind::skipped: {
      const bool shared = outcome.judgement.verdict == Verdict::shared;
      return error_reply(409, "the store \"" + memory_key + "\" " +
                                  (shared ? "is shared by the pairs " : "predates recorded pairs and may hold ") +
                                  pairs_text(outcome.judgement.pairs) +
                                  "; erase it with all of them with ?include_shared=true");
    }
    case StoreOutcome::Kind::removed:
      break;
  }
  Json removed = Json::array();
  removed.push_back(outcome.entry);
  return json_reply(200, Json{{"removed", std::move(removed)}});
}

// DELETE /api/players/{player_id}
http::RawReply erase_player(OpenStores& stores, TraceKeeper* traces, const std::string& player_id, bool shared_too) {
  try {
    make_memory_key(player_id, "npc");  // the player id alone must be one a pair can have
  } catch (const EnvelopeError& e) {
    return error_reply(400, e.what());
  }
  // Every key of the player's pairs starts so; keys of other players may too (carol_x's start
  // with "carol_"), and the judgement leaves those alone.
  const std::string prefix = player_id + "_";
  Json removed = Json::array();
  Json skipped = Json::array();
  for (const std::string& memory_key : stores.catalogue().keys()) {
    if (!memory_key.starts_with(prefix)) continue;
    StoreOutcome outcome = erase_store(stores, memory_key, player_id, std::nullopt, shared_too);
    forget_turns(traces, outcome);
    if (outcome.kind == StoreOutcome::Kind::removed) removed.push_back(std::move(outcome.entry));
    else if (outcome.kind == StoreOutcome::Kind::skipped) skipped.push_back(std::move(outcome.entry));
  }
  // The player's checkpoints go too, also those of a player whose pairs are all gone already.
  stores.catalogue().checkpoints().forget_player(player_id);
  if (removed.empty() && skipped.empty()) return error_reply(404, "no pairs of this player");
  return json_reply(200, Json{{"player_id", player_id}, {"removed", std::move(removed)}, {"skipped", std::move(skipped)}});
}

// The handlers keep each piece of pool work in a named local and co_await only plain calls:
// GCC 12 mishandles temporaries that live across a co_await inside a coroutine.
// What the erasure routes change: the stores, and the kept turns when there are any.
struct Targets {
  OpenStores* stores;
  TraceKeeper* traces;
};

boost::asio::awaitable<http::RawReply> serve_erase_pair(Targets targets, const http::RouteParams& params,
                                                        const http::Request& request) {
  const bool shared_too = include_shared(request);
  auto work = [targets, &params, shared_too] {
    return erase_pair(*targets.stores, targets.traces, params.at("player_id"), params.at("npc_id"), shared_too);
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

boost::asio::awaitable<http::RawReply> serve_erase_player(Targets targets, const http::RouteParams& params,
                                                          const http::Request& request) {
  const bool shared_too = include_shared(request);
  auto work = [targets, &params, shared_too] {
    return erase_player(*targets.stores, targets.traces, params.at("player_id"), shared_too);
  };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

}  // namespace

ErasureJudgement judge_erasure(const std::string& memory_key, const PairRecord& record, const std::string& player_id,
                               const std::optional<std::string>& npc_id) {
  std::set<PairIds> holders(record.pairs.begin(), record.pairs.end());
  const bool recorded = record.complete && !holders.empty();
  if (!recorded) {
    for (PairIds& split : key_splits(memory_key)) holders.insert(std::move(split));
  }
  const auto is_target = [&](const PairIds& pair) {
    return pair.player_id == player_id && (!npc_id || pair.npc_id == *npc_id);
  };
  ErasureJudgement judgement;
  judgement.pairs.assign(holders.begin(), holders.end());
  if (std::none_of(holders.begin(), holders.end(), is_target)) judgement.verdict = Verdict::not_theirs;
  else if (std::all_of(holders.begin(), holders.end(), is_target)) judgement.verdict = Verdict::erase;
  else judgement.verdict = recorded ? Verdict::shared : Verdict::ambiguous;
  return judgement;
}

void add_erasure_routes(http::RouteTable& routes, OpenStores& stores, TraceKeeper* traces) {
  const Targets targets{&stores, traces};
  routes.add_raw(bhttp::verb::delete_, "/api/pairs/{player_id}/{npc_id}",
                 [targets](const http::RouteParams& params, const http::Request& request) {
                   return serve_erase_pair(targets, params, request);
                 });
  routes.add_raw(bhttp::verb::delete_, "/api/players/{player_id}",
                 [targets](const http::RouteParams& params, const http::Request& request) {
                   return serve_erase_player(targets, params, request);
                 });
}

}  // namespace npc
