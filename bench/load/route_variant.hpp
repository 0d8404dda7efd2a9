#pragma once
// RouteVariant: the four kinds of request the load benchmark sends, with what each costs.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/json.hpp"

namespace npc::load {

// One kind of request. A plain value type.
enum class RouteVariant { kChatSave, kChatNoSave, kPromptSave, kSave };

inline constexpr std::array<RouteVariant, 4> ALL_VARIANTS = {RouteVariant::kChatSave, RouteVariant::kChatNoSave,
                                                             RouteVariant::kPromptSave, RouteVariant::kSave};

// The option name of a variant ("chat-save", "chat-nosave", "prompt-save", "save").
std::string_view variant_name(RouteVariant variant);

// A label for tables and notes, e.g. "chat save=true".
std::string_view variant_label(RouteVariant variant);

// Parses an option name as variant_name() writes it. Returns false for any other text.
bool parse_variant(std::string_view name, RouteVariant& out);

// How many outbound model calls of one request follow one another, each waiting for the one
// before: the request cannot be faster than this many stand-in delays.
//   chat save=true:  embedding, the three analyses together, embedding of the line's store,
//                    reply, the reply's analysis, embedding of the reply's store = 6
//   chat save=false: embedding, the two analyses together, reply = 3
//   prompt save=true: embedding, the three analyses together, embedding of the store = 3
//   save:            analysis, embedding of the store = 2
int critical_path_calls(RouteVariant variant);

// How many durable commits one request makes: one per stored memory.
int commits_per_request(RouteVariant variant);

// Returns the request target of `variant` for the pair, e.g. "/chat/<player>/<npc>". The ids
// must be path-safe (the benchmark's ids are letters, digits and '-').
std::string request_target(RouteVariant variant, const std::string& player_id, const std::string& npc_id);

// Returns the JSON body of request number `sequence` of a client. The message varies with
// `sequence` and `client`, so that embeddings and stored lines differ from request to request.
// `reply_source` is the chat's response_llm_source ("llama" or "openai").
Json request_body(RouteVariant variant, std::size_t client, std::size_t sequence, const std::string& reply_source);

// The body of a request that opens a pair's store without storing anything (a prompt with
// save false).
Json store_opening_body(std::size_t client);

}  // namespace npc::load
