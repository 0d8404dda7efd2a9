/*
 * Turns a trace into JSON in two sizes: the whole turn with all its lists, and a summary for
 * listings. Both start from the same head and end with the same outcome, so a client reads these
 * alike in either form. Small helpers render each nested record. A value the turn never had
 * becomes null instead of being left out, so the set of members does not depend on how far the
 * turn got.
 */
#include "traces/turn_trace.hpp"

namespace npc {

namespace {

// For fields where an empty string means that there is nothing to tell, such as the error of a
// turn that succeeded.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json request_json(const TracedRequest& request, const std::string& route) {
  Json out = Json::object();
  out["speaker"] = request.speaker;
  out["message"] = request.message;
  // Chosen by the route and not by the text: a chat with an empty responder gives an empty string,
  // a prompt gives null.
  out["responder"] = route == "chat" ? Json(request.responder) : Json(nullptr);
  out["interpreter_llm_source"] = request.interpreter_llm_source;
  out["response_llm_source"] = request.response_llm_source;
  out["save"] = request.save;
  return out;
}

Json analysis_json(const TracedAnalysis& analysis) {
  Json out = Json::object();
  out["step"] = analysis.step;
  out["parsed"] = analysis.parsed;
  // A null `parsed` is the sign of failure. The raw answer and the reason are shown only then, and
  // an empty raw answer stays an empty string, so it still differs from the null of a parsed one.
  out["raw_answer"] = analysis.parsed.is_null() ? Json(analysis.raw_answer) : Json(nullptr);
  out["parse_error"] = analysis.parsed.is_null() ? Json(analysis.parse_error) : Json(nullptr);
  return out;
}

Json call_json(const TracedCall& call) {
  Json out = Json::object();
  out["step"] = call.step;
  out["kind"] = call.kind;
  out["model"] = call.model;
  out["start_ms"] = call.start_ms;
  out["duration_ms"] = call.duration_ms;
  out["retries"] = call.retries;
  out["prompt_tokens"] = call.prompt_tokens;
  out["completion_tokens"] = call.completion_tokens;
  out["ok"] = call.ok;
  return out;
}

Json step_json(const TracedStep& step) {
  Json out = Json::object();
  out["name"] = step.name;
  out["start_ms"] = step.start_ms;
  out["duration_ms"] = step.duration_ms;
  out["ok"] = step.ok;
  return out;
}

// The members a list entry and the whole turn share, in the whole turn's order.
Json head_json(const TurnTrace& turn) {
  Json out = Json::object();
  // Sent as text because many JSON readers hold numbers as doubles, which are exact only up to
  // 2^53: 9007199254740993 would come back as 9007199254740992.
  out["turn_id"] = std::to_string(turn.id);
  out["route"] = turn.route;
  out["player_id"] = turn.player_id;
  out["npc_id"] = turn.npc_id;
  out["started_at"] = turn.started_at;
  out["duration_ms"] = turn.duration_ms;
  return out;
}

Json outcome_json(const TurnTrace& turn) {
  Json out = Json::object();
  // Independent of the next member: a turn can be ok and still name a failed step, since the
  // recorder sets the two separately.
  out["ok"] = turn.ok;
  out["failed_step"] = text_or_null(turn.failed_step);
  out["error"] = text_or_null(turn.error);
  return out;
}

}  // namespace

Json to_json(const TurnTrace& turn) {
  Json out = head_json(turn);
  out["request"] = request_json(turn.request, turn.route);
  Json recalled = Json::array();
  for (const RecalledMemory& memory : turn.recalled) {
    Json entry = Json::object();
    // The memory's position in the pair's store, not its rank in this list; the rank is the order
    // of the array.
    entry["row"] = memory.position;
    entry["similarity"] = memory.similarity;
    entry["page_content"] = memory.doc.page_content;
    entry["metadata"] = memory.doc.metadata;
    recalled.push_back(std::move(entry));
  }
  out["recalled"] = std::move(recalled);
  out["memory_text"] = turn.memory_text;
  Json analyses = Json::array();
  for (const TracedAnalysis& analysis : turn.analyses) analyses.push_back(analysis_json(analysis));
  out["analyses"] = std::move(analyses);
  // Null means that no reply prompt was recorded, while a recorded prompt without messages gives
  // an empty array.
  if (turn.reply_prompt) {
    Json prompt = Json::array();
    for (const PromptMessage& message : *turn.reply_prompt)
      prompt.push_back(Json{{"role", message.role}, {"content", message.content}});
    out["reply_prompt"] = std::move(prompt);
  } else {
    out["reply_prompt"] = nullptr;
  }
  // Null when no reply was recorded; an empty reply stays an empty string.
  out["reply"] = turn.reply ? Json(*turn.reply) : Json(nullptr);
  Json stored = Json::array();
  for (const MemoryDoc& doc : turn.stored) stored.push_back(to_json(doc));
  out["stored"] = std::move(stored);
  Json calls = Json::array();
  for (const TracedCall& call : turn.calls) calls.push_back(call_json(call));
  out["calls"] = std::move(calls);
  Json steps = Json::array();
  for (const TracedStep& step : turn.steps) steps.push_back(step_json(step));
  out["steps"] = std::move(steps);
  out["outcome"] = outcome_json(turn);
  return out;
}

Json summary_json(const TurnTrace& turn) {
  Json out = head_json(turn);
  // The request's fields lie flat beside the head here, while the whole turn nests them under
  // `request`. The model sources are left out, as are the lists of recalled memories, analyses,
  // calls and steps.
  out["speaker"] = turn.request.speaker;
  out["message"] = turn.request.message;
  out["responder"] = turn.route == "chat" ? Json(turn.request.responder) : Json(nullptr);
  out["save"] = turn.request.save;
  out["reply"] = turn.reply ? Json(*turn.reply) : Json(nullptr);
  out["outcome"] = outcome_json(turn);
  return out;
}

}  // namespace npc
