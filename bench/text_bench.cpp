// Cost of the text work on the request path: filling the reply prompt from a full context,
// writing five retrieved memories as the memory text, and recording and keeping a whole turn's
// trace (the work a traced turn adds), each against the others in one run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "routes/pipeline/memory_text.hpp"
#include "text/prompts.hpp"
#include "traces/trace_keeper.hpp"
#include "traces/turn_recorder.hpp"

namespace npc {
namespace {

// Builds the fixed values that fill the reply prompt, so every iteration renders the same text.
// BM_RecordAndKeepTurn also reads "message", "memory_metadata" and "intonation_metadata" back out
// of the result, so a key renamed here must be renamed there too.
Json reaction_values() {
  Json insights = Json::object();
  insights["summary"] =
      "The player has asked about the missing caravan several times and owes the NPC money. "
      "They helped defend the village last winter, which the NPC still remembers fondly.";
  insights["facts"] = Json::array({
      "The player asked where the caravan was last seen.",
      "The player borrowed 20 gold and has not repaid it.",
      "The player fought off the wolves at the north gate.",
      "The NPC's brother travelled with the caravan.",
      "The player promised to return before the festival.",
  });
  insights["interpretations"] = Json::array({
      "The NPC is anxious and hopes the player brings news of the caravan.",
      "The unpaid debt makes the NPC slightly wary of new requests.",
      "The NPC feels grateful and safer when the player is around.",
      "Talk of the caravan touches a personal worry about family.",
      "The NPC expects the player to keep their word.",
  });
  Json style = Json::object();
  style["tone"] = "guarded but friendly";
  style["delivery"] = "measured with brief pauses";
  style["personality_overlay"] = "tends to be reserved, dry humor when relaxed";
  style["situational_modifier"] = "a bit warmer than usual after the player's help";
  Json scene = Json::object();
  scene["place"] = "tavern";
  scene["hour"] = 22;
  scene["weather"] = "rain";

  Json values = Json::object();
  values["system_prompt"] =
      "You are Mara, the innkeeper of Greyhollow. Stay in character and answer in one or two "
      "sentences.";
  values["player_name"] = "player_42";
  values["npc_name"] = "mara";
  // The scene, the insights and the style go in as nested JSON objects rather than as ready-made
  // text.
  values["scene_context"] = scene;
  values["memory_metadata"] = insights;
  values["intonation_metadata"] = style;
  values["message"] = "Any word from the caravan? I'll pay you back tomorrow, I swear.";
  return values;
}

// Returns five memories whose lines differ while their metadata is the same except for importance.
// The last line holds a multi-byte UTF-8 character, so the text work is not measured on plain
// ASCII alone.
std::vector<MemoryDoc> five_memories() {
  const char* lines[] = {
      "Have you seen the caravan that left for the coast?",
      "I'll pay you back the twenty gold, I promise.",
      "The wolves won't trouble the north gate again.",
      "Your brother was with them? I'm sorry, I didn't know.",
      "I'll be back before the festival \xe2\x80\x94 save me a room.",
  };
  std::vector<MemoryDoc> docs;
  int importance = 1;
  for (const char* line : lines) {
    Json m = Json::object();
    m["speaker"] = "player";
    m["timestamp"] = "2024-05-01T21:14:03.512044";
    m["emotion"] = "curious";
    // The post-increment gives the first memory importance 1 and the fifth importance 5.
    m["importance"] = importance++;
    m["type"] = "question";
    // The tags are one string with quotes and commas inside it, not a JSON array.
    m["tags"] = "'quest', 'caravan', 'trade'";
    docs.push_back(MemoryDoc{line, m});
  }
  return docs;
}

// The values are built before the loop, so their cost stays out of the result; the call to
// reaction_prompt() is inside it and is timed with the rendering.
void BM_RenderReactionPrompt(benchmark::State& state) {
  const Json values = reaction_values();
  for (auto _ : state) {
    auto messages = render(reaction_prompt(), values);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_RenderReactionPrompt);

void BM_MemoryTextOfFiveDocs(benchmark::State& state) {
  const std::vector<MemoryDoc> docs = five_memories();
  for (auto _ : state) {
    // The text is built afresh in each iteration, so its allocation and release are part of the
    // measured time. DoNotOptimize keeps the compiler from dropping the unused result.
    std::string text = get_str_from_docs(docs);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_MemoryTextOfFiveDocs);

// One saved chat turn as the pipeline records it: nine steps, eight model calls, five recalled
// memories, four analyses, the rendered prompt, the reply and two stored memories; then kept
// by a keeper already full (20 turns each of 50 pairs, 1000 in all), so every keep evicts.
void BM_RecordAndKeepTurn(benchmark::State& state) {
  // Everything up to the loop is prepared once, so rendering the prompt and writing the memory
  // text are not counted as tracing work.
  const Json values = reaction_values();
  const std::vector<PromptMessage> prompt = render(reaction_prompt(), values);
  const std::vector<MemoryDoc> docs = five_memories();
  const std::string memory_text = get_str_from_docs(docs);
  std::vector<VectorStore::ScoredDoc> found;
  for (std::size_t i = 0; i < docs.size(); ++i) found.push_back({i, 0.5f, docs[i]});
  const Json metadata = Json{{"emotion", "curious"}, {"importance", 3}, {"type", "question"}, {"tags", "caravan"}};
  // The names steer the branches in the loop by exact match, by the prefix "save" and by the
  // suffix "metadata". Renaming a step can therefore change how much work a turn records.
  const char* steps[] = {"reply_model", "search", "memory_insights", "speech_style", "line_metadata",
                         "save_line", "reply", "reply_metadata", "save_reply"};
  // The limits match the player names below: id++ % 50 cycles through player_0 to player_49, all
  // with the NPC "mara", and 50 pairs of 20 turns make 1000.
  TraceKeeper keeper(TraceLimits{.per_pair = 20, .total = 1000});
  std::uint64_t id = 0;
  for (auto _ : state) {
    // Each iteration records into a new recorder, held by a shared pointer that is also handed to
    // every step of the turn.
    auto recorder = std::make_shared<TurnRecorder>(keeper.next_id(), "chat", "player_" + std::to_string(id++ % 50),
                                                   "mara", TracedRequest{"player", values["message"], "npc", "openai",
                                                                         "llama", true});
    for (const char* name : steps) {
      TraceStep step(recorder, name);
      // Of the nine steps only "reply_model" makes no model call, which leaves eight.
      if (std::string_view(name) != "reply_model") {
        // The 40 ms is a recorded figure, not a wait, so it adds nothing to the measured time.
        step.record_call(ModelCallRecord{"extraction", "gpt-4-turbo", std::chrono::steady_clock::now(),
                                         std::chrono::milliseconds(40), 0, 900, 120, true});
      }
      if (std::string_view(name) == "search") recorder->recalled(found);
      // This matches "line_metadata" and "reply_metadata"; with the two steps tested below, a turn
      // records four analyses.
      if (std::string_view(name).ends_with("metadata")) step.analysis(metadata, {}, {});
      if (std::string_view(name) == "memory_insights") step.analysis(values["memory_metadata"], {}, {});
      if (std::string_view(name) == "speech_style") step.analysis(values["intonation_metadata"], {}, {});
      if (std::string_view(name) == "reply") {
        recorder->reply_prompt(prompt);
        recorder->reply("Not yet, love. Sit, have some stew.");
      }
      // Matches "save_line" and "save_reply", so the same memory is recorded as stored twice per
      // turn.
      if (std::string_view(name).starts_with("save")) recorder->stored(docs[0]);
      step.done();
    }
    recorder->memory_text(memory_text);
    // The memory text has to be recorded before this line, because finish() yields the trace that
    // the keeper takes.
    keeper.keep(recorder->finish(""));
  }
  // Reports how many turns the keeper holds at the end, to be compared with its limit of 1000.
  state.counters["kept"] = static_cast<double>(keeper.size());
}
BENCHMARK(BM_RecordAndKeepTurn);

}  // namespace
}  // namespace npc

BENCHMARK_MAIN();
