#pragma once
// The NPC's reply: the reaction prompt filled from a message context, sent to a response model,
// and the reply text read from its answer.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/models/llm_handle.hpp"
#include "clients/models/streamed_answer.hpp"
#include "routes/pipeline/message_context.hpp"
#include "text/json.hpp"
#include "traces/turn_recorder.hpp"

namespace npc {

// Renders `reaction_prompt` from `context` and `message`, has `llm` answer while the caller
// waits without holding a thread, and returns extract_response of the answer. Throws
// the backend's failure or the format failure. A `step` records the prompt as sent, the call
// and the reply.
boost::asio::awaitable<std::string> generate_npc_reaction(std::shared_ptr<const LlmHandle> llm,
                                                          const MessageContext& context, const std::string& message,
                                                          TraceStep* step = nullptr);

// As generate_npc_reaction, with the reply streamed: each piece of its text goes to `on_piece`
// as the model writes it (LlmHandle::async_generate_stream), and the whole text is returned.
// Runs on the request's pipeline loop. A `step` records as for generate_npc_reaction.
boost::asio::awaitable<std::string> generate_npc_reaction_stream(std::shared_ptr<const LlmHandle> llm,
                                                                 const MessageContext& context,
                                                                 const std::string& message,
                                                                 ReplyPieceHandler on_piece,
                                                                 TraceStep* step = nullptr);

// Returns the seven values of `reaction_prompt` for a context and the line to answer.
Json reaction_values(const MessageContext& context, const std::string& message);

// Returns the reply text of an answer: a chat message's content, a mapping's "content" (its JSON
// text when that is not text), or plain text. Throws std::runtime_error
// "Unexpected LLM output format: <kind>" for any other form.
std::string extract_response(const ModelAnswer& result);

}  // namespace npc
