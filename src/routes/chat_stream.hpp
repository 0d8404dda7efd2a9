#pragma once
// The streamed chat turn: the reply's text sent as server-sent events while it is written.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/answer_stream.hpp"
#include "http/route_table.hpp"

namespace npc {

// The route's pattern.
inline constexpr const char* CHAT_STREAM_PATTERN = "/chat/{player_id}/{npc_id}/stream";

// The handler of POST /chat/{player_id}/{npc_id}/stream, run on a pipeline loop (as every
// dialogue request but /save). Takes the request members of /chat and passes the
// same envelope: a refusal is answered as /chat answers it, before the stream opens. Then it
// opens a text/event-stream answer and, printing the same console lines as /chat:
// - searches the memories and runs the analyses (as /chat), then sends `event: style` with the
//   speech-style analysis as data (its members in their order; {} when it did not parse);
// - writes the reply, sending each piece as `event: piece` with data {"text": piece}, while,
//   when the line is saved, the player's line is stored at the same time;
// - when saved, analyses and stores the reply (as /chat);
// - sends `event: done` with data {"response": reply} once both lines are durable.
// The turn is run_chat_turn's. A failed step ends the stream with `event: error` and data
// {"error": "<step> failed", "step": step}, step being a TurnFailure's step name,
// and logs the reason. A failed reply leaves the stored line; a line that could not be stored
// leaves nothing of the reply. A stream cut off by the service's stop ends with `event: error`
// and data {"error": "the service is stopping", "step": "shutdown"}. A client that goes away
// does not stop the turn: both lines are stored all the same. Requires NPCChatRouter::setup.
boost::asio::awaitable<void> chat_stream(const http::RouteParams& params, const http::Request& request,
                                         http::AnswerStream& answer);

}  // namespace npc
