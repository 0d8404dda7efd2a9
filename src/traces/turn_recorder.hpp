#pragma once
// TurnRecorder and TraceStep: how a turn writes its trace while it runs.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/models/call_metrics.hpp"
#include "clients/store/vector_store.hpp"
#include "traces/turn_trace.hpp"

namespace npc {

// The trace of one turn while it runs. Thread-safe: the turn's steps write it from the
// request's pipeline loop and from workers, at once where a turn runs two steps side by side (the
// streamed chat stores the line while the reply is written). finish() closes
// it; whatever a step still running writes after that (an analysis left running by a failed
// turn) is dropped, so the kept trace never changes. Shared by the steps that write it, so that
// such a late step never writes into freed memory.
class TurnRecorder {
 public:
  // Starts the clock of turn `id` of the pair, for `route` ("prompt" or "chat").
  TurnRecorder(std::uint64_t id, std::string route, std::string player_id, std::string npc_id,
               TracedRequest request);

  // Opens a step named `name`; returns its index for end_step and record_call.
  std::size_t begin_step(std::string name);
  // Closes step `index`. The first step closed with `ok` false is the turn's failed step.
  void end_step(std::size_t index, bool ok);
  // Adds a call made by step `index`.
  void record_call(std::size_t index, const ModelCallRecord& call);

  void recalled(const std::vector<VectorStore::ScoredDoc>& found);
  void memory_text(const std::string& text);
  // An analysis by step `index`: `parsed`, or, when it is null, `raw_answer` and `parse_error`.
  void analysis(std::size_t index, const Json& parsed, const std::string& raw_answer, const std::string& parse_error);
  void reply_prompt(const std::vector<PromptMessage>& prompt);
  void reply(const std::string& text);
  void stored(const MemoryDoc& doc);

  // Closes the trace and returns it: ok when `error` is empty, else failed with that reason.
  // Returns null when already closed.
  std::shared_ptr<const TurnTrace> finish(const std::string& error);

 private:
  double since_start_ms(std::chrono::steady_clock::time_point at) const;

  std::mutex mutex_;  // guards everything below
  std::chrono::steady_clock::time_point started_;
  std::vector<std::chrono::steady_clock::time_point> step_starts_;
  bool closed_ = false;
  TurnTrace trace_;
};

// One step of a turn, open from construction to done() or destruction: a step destroyed before
// done() (it threw) is closed as failed. Without a recorder every operation does nothing, so
// that the pipeline can always pass one. Also the sink of the step's model calls. Not
// thread-safe: one step is written by one thread at a time.
class TraceStep final : public ModelCallSink {
 public:
  TraceStep(std::shared_ptr<TurnRecorder> recorder, const char* name);
  ~TraceStep();
  TraceStep(const TraceStep&) = delete;
  TraceStep& operator=(const TraceStep&) = delete;

  // The step succeeded.
  void done();

  // The recorder, or null when the turn is not traced.
  TurnRecorder* recorder() const { return recorder_.get(); }
  // This step as a call sink, or null when the turn is not traced.
  ModelCallSink* sink() { return recorder_ ? this : nullptr; }

  void record_call(ModelCallRecord call) noexcept override;

  // As TurnRecorder::analysis, for this step.
  void analysis(const Json& parsed, const std::string& raw_answer, const std::string& parse_error);

 private:
  std::shared_ptr<TurnRecorder> recorder_;
  std::size_t index_ = 0;
  bool open_ = false;
};

}  // namespace npc
