/*
 * Maps each kind of benchmark request to its names, its expected cost, its URL path and its JSON
 * body. The path and the body are built separately from the same variant, so a caller must pass
 * the same one to both. The two chat variants share a path and differ in the body's "save" field.
 * The cost figures describe what the service does for a request, so they must be changed by hand
 * when that changes.
 */
#include "route_variant.hpp"

#include "dialogue_text.hpp"

namespace npc::load {
namespace {

Json sources(const std::string& reply_source) {
  return Json{{"interpreter_llm_source", "openai"}, {"response_llm_source", reply_source}};
}

// The fields that prompt and chat bodies share; callers add "metadata", and chat adds "responder"
// too.
Json prompt_fields(std::size_t client, std::size_t sequence, bool save) {
  return Json{{"system_reaction_prompt", "You are Brom, a gruff blacksmith who remembers every customer."},
              {"scene_context", "The forge at dusk; sparks fly and the bellows wheeze."},
              {"speaker", "player"},
              {"message", player_line(client, sequence)},
              {"save", save}};
}

}  // namespace

std::string_view variant_name(RouteVariant variant) {
  switch (variant) {
    case RouteVariant::kChatSave: return "chat-save";
    case RouteVariant::kChatNoSave: return "chat-nosave";
    case RouteVariant::kPromptSave: return "prompt-save";
    case RouteVariant::kSave: return "save";
  }
  // Reached just for a value outside the enumerators. With no default case, the compiler can warn
  // when a new variant is missing here.
  return "?";
}

std::string_view variant_label(RouteVariant variant) {
  switch (variant) {
    case RouteVariant::kChatSave: return "chat save=true";
    case RouteVariant::kChatNoSave: return "chat save=false";
    case RouteVariant::kPromptSave: return "prompt save=true";
    case RouteVariant::kSave: return "save";
  }
  return "?";
}

// Compares against variant_name() for each entry of ALL_VARIANTS, so a variant missing from that
// array cannot be parsed. On false, `out` keeps its old value.
bool parse_variant(std::string_view name, RouteVariant& out) {
  for (RouteVariant variant : ALL_VARIANTS) {
    if (variant_name(variant) == name) {
      out = variant;
      return true;
    }
  }
  return false;
}

int critical_path_calls(RouteVariant variant) {
  switch (variant) {
    case RouteVariant::kChatSave: return 6;
    case RouteVariant::kChatNoSave: return 3;
    case RouteVariant::kPromptSave: return 3;
    case RouteVariant::kSave: return 2;
  }
  return 0;
}

int commits_per_request(RouteVariant variant) {
  switch (variant) {
    // The player's line and the reply are stored separately.
    case RouteVariant::kChatSave: return 2;
    case RouteVariant::kChatNoSave: return 0;
    case RouteVariant::kPromptSave: return 1;
    case RouteVariant::kSave: return 1;
  }
  return 0;
}

// The ids are joined without escaping: kPromptSave with "p1" and "smith" gives "/prompt/p1/smith".
std::string request_target(RouteVariant variant, const std::string& player_id, const std::string& npc_id) {
  const std::string_view route = variant == RouteVariant::kSave         ? "/save/"
                                 : variant == RouteVariant::kPromptSave ? "/prompt/"
                                                                        : "/chat/";
  return std::string(route) + player_id + "/" + npc_id;
}

Json request_body(RouteVariant variant, std::size_t client, std::size_t sequence, const std::string& reply_source) {
  switch (variant) {
    case RouteVariant::kSave:
      // The save body carries just the line and its metadata: no prompt, no scene and no "save"
      // flag.
      return Json{{"speaker", "player"}, {"message", player_line(client, sequence)}, {"metadata", sources(reply_source)}};
    case RouteVariant::kPromptSave: {
      Json body = prompt_fields(client, sequence, true);
      body["metadata"] = sources(reply_source);
      return body;
    }
    case RouteVariant::kChatSave:
    case RouteVariant::kChatNoSave: {
      Json body = prompt_fields(client, sequence, variant == RouteVariant::kChatSave);
      body["responder"] = "npc";
      body["metadata"] = sources(reply_source);
      return body;
    }
  }
  return Json::object();
}

// Has the shape of a prompt body, so it belongs with the /prompt/ path. It uses the client's line
// number 0.
Json store_opening_body(std::size_t client) {
  Json body = prompt_fields(client, 0, false);
  body["metadata"] = sources("openai");
  return body;
}

}  // namespace npc::load
