/*
 * Serves a player's checkpoints over HTTP by turning each request into a call on the catalogue's
 * CheckpointBook. Every route is registered with an Action; its handler sends act to the worker
 * pool, where the path's parameters are checked before the book is touched, and the result is
 * worded as JSON. The handlers share one book pointer and keep no state of their own.
 */
#include "saves/checkpoint_routes.hpp"

#include <optional>
#include <string>

#include "routes/envelope.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

namespace bhttp = boost::beast::http;
using http::error_reply;
using http::json_reply;

// Tells the caller in words what is_checkpoint_name tests in code, so the two must change
// together.
constexpr std::string_view kNameRule =
    "checkpoint names are 1 to 64 letters, digits, '.', '_' or '-', not starting with '.', and not \"prune\"";

Json checkpoint_json(const CheckpointBook::Checkpoint& checkpoint) {
  return Json{{"name", checkpoint.name},
              {"created_at", checkpoint.created_at},
              {"pairs", checkpoint.pairs},
              {"memories", checkpoint.memories}};
}

http::RawReply unknown_checkpoint(const std::string& player_id, const std::string& name) {
  return error_reply(404, "no checkpoint \"" + name + "\" for the player \"" + player_id + "\"");
}

// The refusal of the route's player id, or of its checkpoint name when it has one; none when both
// are fine.
std::optional<http::RawReply> refusal(const http::RouteParams& params, bool has_name) {
  // The player id is judged first: a request with both a bad id and a bad name hears only about
  // the id.
  if (auto problem = player_id_problem(params.at("player_id"))) return error_reply(400, *problem);
  if (has_name && !is_checkpoint_name(params.at("name"))) return error_reply(400, kNameRule);
  return std::nullopt;
}

// A new action needs a case in act and, when its path holds {name}, a place in has_name there.
enum class Action { record, list, forget, restore, prune };

http::RawReply act(CheckpointBook& book, Action action, const http::RouteParams& params) {
  // True for just the actions whose route pattern has a {name}; list and prune have no such
  // parameter to look up.
  const bool has_name = action == Action::record || action == Action::forget || action == Action::restore;
  if (std::optional<http::RawReply> refused = refusal(params, has_name)) return *refused;
  const std::string& player_id = params.at("player_id");
  switch (action) {
    case Action::record:
      return json_reply(200, checkpoint_json(book.record(player_id, params.at("name"))));
    case Action::list: {
      // Starts as an array because a default Json is null: a player without checkpoints gets []
      // and a 200.
      Json checkpoints = Json::array();
      for (const CheckpointBook::Checkpoint& checkpoint : book.list(player_id)) checkpoints.push_back(checkpoint_json(checkpoint));
      return json_reply(200, Json{{"player_id", player_id}, {"checkpoints", std::move(checkpoints)}});
    }
    case Action::forget: {
      const std::string& name = params.at("name");
      if (!book.forget(player_id, name)) return unknown_checkpoint(player_id, name);
      return json_reply(200, Json{{"forgotten", name}});
    }
    case Action::restore: {
      const std::string& name = params.at("name");
      const std::optional<CheckpointBook::Checkpoint> restored = book.restore(player_id, name);
      if (!restored) return unknown_checkpoint(player_id, name);
      return json_reply(200, checkpoint_json(*restored));
    }
    case Action::prune: {
      const CheckpointBook::Pruned pruned = book.prune(player_id);
      return json_reply(200, Json{{"memories", pruned.memories}, {"pairs", pruned.pairs}});
    }
  }
  // Each case above returns, so only a value outside the enumerators gets here.
  return error_reply(500, "unknown checkpoint action");
}

// The handler keeps its pool work in a named local and co_awaits only plain calls: GCC 12
// mishandles temporaries that live across a co_await inside a coroutine.
boost::asio::awaitable<http::RawReply> serve(CheckpointBook* book, Action action, const http::RouteParams& params) {
  // `params` is captured by reference and read on a pool thread, so it must stay alive until this
  // coroutine resumes.
  auto work = [book, action, &params] { return act(*book, action, params); };
  http::RawReply reply = co_await run_on_pool(std::move(work));
  co_return reply;
}

}  // namespace

std::optional<std::string> player_id_problem(const std::string& player_id) {
  try {
    // Only whether this throws matters, and the key is dropped. The npc id is a fixed one, which
    // leaves the player id as the thing refused.
    make_memory_key(player_id, "npc");  // a player id any pair can have
    return std::nullopt;
  } catch (const EnvelopeError& e) {
    return e.what();
  }
}

bool is_checkpoint_name(std::string_view name) {
  // The empty test must precede front(), which is undefined on an empty view. 64 characters pass
  // and 65 fail; "slot.1" passes, ".slot" does not, and "Prune" does, since case counts.
  if (name.empty() || name.size() > 64 || name.front() == '.' || name == "prune") return false;
  for (const char c : name) {
    // Plain ranges keep the answer independent of the locale; a byte of a non-ASCII letter falls
    // outside them all.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

void add_checkpoint_routes(http::RouteTable& routes, OpenStores& stores) {
  CheckpointBook* book = &stores.catalogue().checkpoints();
  const auto add = [&](bhttp::verb method, std::string pattern, Action action) {
    // `book` and `action` are copied because the handler runs after this function's locals are
    // gone.
    routes.add_raw(method, std::move(pattern), [book, action](const http::RouteParams& params, const http::Request&) {
      return serve(book, action, params);
    });
  };
  // Before the checkpoint of a name: "prune" is the prune route's path, never a name.
  add(bhttp::verb::post, "/api/players/{player_id}/checkpoints/prune", Action::prune);
  add(bhttp::verb::get, "/api/players/{player_id}/checkpoints", Action::list);
  add(bhttp::verb::post, "/api/players/{player_id}/checkpoints/{name}", Action::record);
  add(bhttp::verb::delete_, "/api/players/{player_id}/checkpoints/{name}", Action::forget);
  add(bhttp::verb::post, "/api/players/{player_id}/checkpoints/{name}/restore", Action::restore);
}

}  // namespace npc
