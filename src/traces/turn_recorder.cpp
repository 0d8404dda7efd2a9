/*
 * Collects what a running turn reports into one trace, under a mutex, until `finish` moves the
 * trace out as an immutable shared value. Each step is known by the index it got when it opened,
 * and its calls and analyses use that index to find its name. `TraceStep` ties a step to a scope:
 * `done` closes it as a success, and leaving the scope without it closes it as a failure.
 */
#include "traces/turn_recorder.hpp"

#include "text/timestamp.hpp"

namespace npc {

TurnRecorder::TurnRecorder(std::uint64_t id, std::string route, std::string player_id, std::string npc_id,
                           TracedRequest request)
    : started_(std::chrono::steady_clock::now()) {
  trace_.id = id;
  trace_.route = std::move(route);
  trace_.player_id = std::move(player_id);
  trace_.npc_id = std::move(npc_id);
  trace_.started_at = now_timestamp();
  trace_.request = std::move(request);
}

double TurnRecorder::since_start_ms(std::chrono::steady_clock::time_point at) const {
  return std::chrono::duration<double, std::milli>(at - started_).count();
}

std::size_t TurnRecorder::begin_step(std::string name) {
  const std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The index returned after closing names no step; later writes with it are dropped by the
  // `closed_` check.
  if (closed_) return trace_.steps.size();
  // Duration 0 and `ok` false stand until `end_step`, so a step still open at `finish` appears
  // that way in the trace.
  trace_.steps.push_back(TracedStep{std::move(name), since_start_ms(now), 0, false});
  // Grows together with `trace_.steps`: `end_step` uses one index for both.
  step_starts_.push_back(now);
  return trace_.steps.size() - 1;
}

void TurnRecorder::end_step(std::size_t index, bool ok) {
  const std::lock_guard lock(mutex_);
  if (closed_ || index >= trace_.steps.size()) return;
  TracedStep& step = trace_.steps[index];
  step.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - step_starts_[index]).count();
  step.ok = ok;
  // First by closing order, not by opening order: if step 1 fails before step 0 does, step 1 is
  // the one named.
  if (!ok && trace_.failed_step.empty()) trace_.failed_step = step.name;
}

void TurnRecorder::record_call(std::size_t index, const ModelCallRecord& call) {
  const std::lock_guard lock(mutex_);
  if (closed_ || index >= trace_.steps.size()) return;
  // The step's name is copied into the call, and the call's absolute start becomes an offset from
  // the turn's start. A call begun 250 ms into the turn gets `start_ms` 250.
  trace_.calls.push_back(TracedCall{trace_.steps[index].name, call.kind, call.model, since_start_ms(call.started),
                                    std::chrono::duration<double, std::milli>(call.duration).count(), call.retries,
                                    call.prompt_tokens, call.completion_tokens, call.ok});
}

void TurnRecorder::recalled(const std::vector<VectorStore::ScoredDoc>& found) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const VectorStore::ScoredDoc& scored : found)
    trace_.recalled.push_back(RecalledMemory{scored.position, scored.similarity, scored.doc});
}

void TurnRecorder::memory_text(const std::string& text) {
  const std::lock_guard lock(mutex_);
  if (!closed_) trace_.memory_text = text;
}

void TurnRecorder::analysis(std::size_t index, const Json& parsed, const std::string& raw_answer,
                            const std::string& parse_error) {
  const std::lock_guard lock(mutex_);
  if (closed_ || index >= trace_.steps.size()) return;
  trace_.analyses.push_back(TracedAnalysis{trace_.steps[index].name, parsed, raw_answer, parse_error});
}

void TurnRecorder::reply_prompt(const std::vector<PromptMessage>& prompt) {
  const std::lock_guard lock(mutex_);
  // Replaces an earlier prompt. Even an empty list counts as set, unlike a turn that never got
  // this far.
  if (!closed_) trace_.reply_prompt = prompt;
}

void TurnRecorder::reply(const std::string& text) {
  const std::lock_guard lock(mutex_);
  if (!closed_) trace_.reply = text;
}

void TurnRecorder::stored(const MemoryDoc& doc) {
  const std::lock_guard lock(mutex_);
  if (!closed_) trace_.stored.push_back(doc);
}

std::shared_ptr<const TurnTrace> TurnRecorder::finish(const std::string& error) {
  const std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  // Set before the trace is moved out, so that later writers return early instead of touching the
  // emptied `trace_`.
  closed_ = true;
  trace_.duration_ms = since_start_ms(std::chrono::steady_clock::now());
  // Depends on `error` alone: a turn that ends without an error is ok even when `failed_step`
  // names a step.
  trace_.ok = error.empty();
  trace_.error = error;
  return std::make_shared<const TurnTrace>(std::move(trace_));
}

TraceStep::TraceStep(std::shared_ptr<TurnRecorder> recorder, const char* name) : recorder_(std::move(recorder)) {
  if (recorder_) {
    index_ = recorder_->begin_step(name);
    // Implies that `recorder_` is not null, which lets the destructor and `done` test this flag
    // alone.
    open_ = true;
  }
}

TraceStep::~TraceStep() {
  // Closing a failed step may copy its name and so allocate; an exception escaping a destructor
  // would end the program.
  try {
    if (open_) recorder_->end_step(index_, false);
  } catch (...) {
    // Out of memory: the step stays open in the trace.
  }
}

void TraceStep::done() {
  if (!open_) return;
  // Cleared first, so that the destructor cannot close the step again as failed, even if
  // `end_step` throws. A second `done` returns above.
  open_ = false;
  recorder_->end_step(index_, true);
}

void TraceStep::record_call(ModelCallRecord call) noexcept {
  try {
    // Does not look at `open_`: a call reported after `done` is still added to this step until the
    // turn's trace is closed.
    if (recorder_) recorder_->record_call(index_, call);
  } catch (...) {
    // Out of memory: the call goes unrecorded, and the turn goes on.
  }
}

void TraceStep::analysis(const Json& parsed, const std::string& raw_answer, const std::string& parse_error) {
  if (recorder_) recorder_->analysis(index_, parsed, raw_answer, parse_error);
}

}  // namespace npc
