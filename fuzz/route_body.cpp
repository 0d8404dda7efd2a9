// Fuzz target: the input is a request body for one of the three routes. The first byte picks
// the route (its value modulo 3: prompt, chat, save) and whether the same body is sent twice
// (the second time the pair's store holds what the first stored); the rest is the body. It
// goes through read_request_body and then the route's handler, against the fake model server.
//
// Checks, per input: read_request_body refuses a body only with EnvelopeError, and then the
// handler fails too, having printed nothing and created nothing; a handler that succeeds gives
// a JSON answer whose text parses, with the route's response members in order; nothing but the
// pair directory appears.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "fuzz_service.hpp"
#include "routes/envelope.hpp"
#include "routes/npc_chat.hpp"

namespace {

using npc::Json;

const std::vector<std::string>& response_members(npc::RouteKind route) {
  static const std::vector<std::string> prompt{"reaction_prompt", "context"};
  static const std::vector<std::string> chat{"response"};
  static const std::vector<std::string> save{"status", "message", "metadata", "doc"};
  switch (route) {
    case npc::RouteKind::prompt: return prompt;
    case npc::RouteKind::chat: return chat;
    case npc::RouteKind::save: return save;
  }
  return save;
}

void check_response(npc::RouteKind route, const npc::http::RawReply& reply) {
  if (reply.status != 200 || reply.content_type != "application/json")
    npc::fuzz::fail("a response has status " + std::to_string(reply.status) + " and type " + reply.content_type);
  const Json response = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (response.is_discarded()) npc::fuzz::fail("a response is not valid JSON: " + reply.body);
  std::vector<std::string> members;
  for (const auto& item : response.items()) members.push_back(item.key());
  if (members != response_members(route)) npc::fuzz::fail("a response has other members: " + reply.body);
}

void send(npc::RouteKind route, const std::string& body) {
  const auto& handler = npc::NPCChatRouter::router.routes().at(static_cast<std::size_t>(route)).raw_handler;
  npc::http::RouteParams params;
  params.add("player_id", "player");
  params.add("npc_id", "npc");
  npc::http::Request request{boost::beast::http::verb::post, "/", 11};
  request.body() = body;

  bool readable = true;
  try {
    (void)npc::read_request_body(route, body);
  } catch (const npc::EnvelopeError&) {
    readable = false;
  }
  const std::size_t printed = npc::fuzz::console_size();
  npc::http::RawReply response;
  const std::exception_ptr failure = npc::fuzz::run_task(handler(params, request), &response);
  npc::fuzz::note_failure(failure);
  if (!readable) {
    if (!failure) npc::fuzz::fail("a handler accepted a body that the envelope refuses");
    if (npc::fuzz::console_size() != printed) npc::fuzz::fail("a refused body printed something");
    if (npc::NPCChatRouter::vector_stores().size() != 0) npc::fuzz::fail("a refused body opened a store");
  } else if (!failure) {
    check_response(route, response);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  npc::fuzz::service();
  const auto route = static_cast<npc::RouteKind>(data[0] % 3);
  const bool twice = (data[0] / 3) % 2 == 1;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  send(route, body);
  if (twice) send(route, body);
  npc::fuzz::check_tree();
  npc::fuzz::reset_service();
  return 0;
}
