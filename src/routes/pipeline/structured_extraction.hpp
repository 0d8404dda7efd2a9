#pragma once
// generate_json: one text turned into one validated record through the OpenAI JSON mode.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/models/openai_client.hpp"
#include "text/json.hpp"
#include "text/schemas.hpp"
#include "traces/turn_recorder.hpp"

namespace npc {

// The model every structured extraction asks.
inline constexpr const char* EXTRACTION_MODEL = "gpt-4-turbo";

// Writes the two start lines (one group), renders `metadata_prompt` with `message` and the
// schema's format instructions, and sends the JSON-mode request; the caller waits without
// holding a thread. Returns the record's mapping in field order,
// or, when the answer does not parse as the record, writes the three failure lines (one group)
// and returns the empty object. Throws when the call fails or the response has no choices.
// `client` and `schema` must outlive the call. A `step` records the call and the analysis: the
// record, or the raw answer and the parse error.
boost::asio::awaitable<Json> generate_json(const OpenAIClient& client, const RecordSchema& schema, std::string message,
                                           TraceStep* step = nullptr);

}  // namespace npc
