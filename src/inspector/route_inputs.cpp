/*
 * Turns request text into checked inputs: parse_count() reads limits, cursors and ids, and
 * with_pair_in_query() lets a handler that expects the pair's ids as route parameters serve a
 * route that carries them in the query.
 */
#include "inspector/route_inputs.hpp"

#include <charconv>

namespace npc {

std::optional<std::size_t> parse_count(const std::string& text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no spaces and takes no sign for an unsigned type, and comparing `stop` with
  // `end` refuses trailing text: "20" gives 20, "20x" stops at the x and gives nullopt.
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

http::RawHandler with_pair_in_query(http::RawHandler handler) {
  return [handler = std::move(handler)](const http::RouteParams& params,
                                        const http::Request& request) -> boost::asio::awaitable<http::RawReply> {
    const std::optional<std::string> player_id = http::query_parameter(request, "player_id");
    const std::optional<std::string> npc_id = http::query_parameter(request, "npc_id");
    if (!player_id || player_id->empty() || !npc_id || npc_id->empty())
      return [](http::RawReply reply) -> boost::asio::awaitable<http::RawReply> { co_return reply; }(
                 http::error_reply(400, "player_id and npc_id must both be given"));
    http::RouteParams with_pair;
    with_pair.add("player_id", *player_id);
    with_pair.add("npc_id", *npc_id);
    for (const auto& [name, value] : params.items()) with_pair.add(name, value);
    // The handler's coroutine copies nothing of its arguments: it gets them for its whole run.
    return [](http::RawHandler inner, http::RouteParams owned,
              const http::Request& original) -> boost::asio::awaitable<http::RawReply> {
      // `owned` lives in this coroutine's frame, so the parameters outlast the handler's run;
      // `original` is only a reference, which the caller must keep valid.
      http::RawReply reply = co_await inner(owned, original);
      co_return reply;
    }(handler, std::move(with_pair), request);
  };
}

}  // namespace npc
