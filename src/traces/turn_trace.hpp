#pragma once
// TurnTrace: what one prompt or chat turn did, step by step, kept so that a writer can see
// why an NPC answered as it did.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/store/memory_doc.hpp"
#include "text/json.hpp"
#include "text/prompts.hpp"

namespace npc {

// The request as the envelope read it.
struct TracedRequest {
  std::string speaker;
  std::string message;
  std::string responder;  // chat only; empty for prompt
  Json interpreter_llm_source;
  Json response_llm_source;
  bool save = true;
};

// One memory the turn recalled: its position in the pair's store and its cosine similarity to
// the line.
struct RecalledMemory {
  std::size_t position = 0;
  float similarity = 0;
  MemoryDoc doc;
};

// One structured analysis: the record as parsed, or, when the answer did not parse, the raw
// answer and the parser's reason.
struct TracedAnalysis {
  std::string step;         // the step that ran it: memory_insights, speech_style, ...
  Json parsed;              // the record; null when it did not parse
  std::string raw_answer;   // set only when it did not parse
  std::string parse_error;  // likewise
};

// One outbound model call, its times in milliseconds from the turn's start.
struct TracedCall {
  std::string step;
  std::string kind;  // embedding, extraction or reply
  std::string model;
  double start_ms = 0;
  double duration_ms = 0;
  int retries = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  bool ok = false;
};

// One step of the turn, its times in milliseconds from the turn's start.
struct TracedStep {
  std::string name;
  double start_ms = 0;
  double duration_ms = 0;
  bool ok = false;
};

// A whole turn. A plain value; once kept it is never changed, so it may be read from any
// thread.
struct TurnTrace {
  std::uint64_t id = 0;
  std::string route;  // "prompt" or "chat"
  std::string player_id;
  std::string npc_id;
  std::string started_at;  // the wall clock at the start, as a memory's timestamp
  double duration_ms = 0;
  TracedRequest request;
  std::vector<RecalledMemory> recalled;  // nearest first
  std::string memory_text;
  std::vector<TracedAnalysis> analyses;  // in the order they finished
  std::optional<std::vector<PromptMessage>> reply_prompt;
  std::optional<std::string> reply;  // chat only
  std::vector<MemoryDoc> stored;     // in the order they were stored
  std::vector<TracedCall> calls;     // in the order they ended
  std::vector<TracedStep> steps;     // in the order they started
  bool ok = false;
  std::string failed_step;  // the first step that failed; empty when none did
  std::string error;        // why the turn failed; empty when it did not
};

// The JSON form of a whole turn, as GET /api/pairs/{player_id}/{npc_id}/turns/{turn_id}
// answers it.
Json to_json(const TurnTrace& turn);

// The short JSON form of a turn, for a list: its id, route, times, line, responder, reply and
// outcome.
Json summary_json(const TurnTrace& turn);

}  // namespace npc
