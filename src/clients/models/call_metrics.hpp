#pragma once
// ModelCallMeter: what one call to a model adds to the process's metrics.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "text/json.hpp"

namespace npc {

// The kinds of model call the metrics tell apart.
inline constexpr const char* CALL_EMBEDDING = "embedding";
inline constexpr const char* CALL_EXTRACTION = "extraction";
inline constexpr const char* CALL_REPLY = "reply";

// What one finished call was: its kind and model, when it started, how long it took (retries
// and waits included), how many attempts followed the first, the tokens its answer reported
// (0 when it failed or reported none) and whether it answered. A plain value.
struct ModelCallRecord {
  std::string kind;
  std::string model;
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::duration duration{};
  int retries = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  bool ok = false;
};

// Where a caller who wants each of its calls described receives them. An implementation is
// called once per call, when the call ends, on the thread that ran the call's end; it must not
// throw and must outlive the call.
class ModelCallSink {
 public:
  virtual void record_call(ModelCallRecord call) noexcept = 0;

 protected:
  ~ModelCallSink() = default;
};

// Measures one call, retries and waits included, from its construction: succeed() counts it as
// ok with the tokens the answer reported; a meter destroyed without succeed() (the call threw)
// counts it as failed. Either way its duration goes into the latency histogram, by kind and
// model, and, when a `sink` is given, the call's ModelCallRecord goes to it. Not thread-safe:
// one call, one coroutine.
class ModelCallMeter {
 public:
  ModelCallMeter(std::string kind, std::string model, ModelCallSink* sink = nullptr);
  ~ModelCallMeter();
  ModelCallMeter(const ModelCallMeter&) = delete;
  ModelCallMeter& operator=(const ModelCallMeter&) = delete;

  // Counts one attempt repeated after a failed one.
  void retried();

  // The call answered; the answer counted `prompt_tokens` and `completion_tokens`.
  void succeed(std::int64_t prompt_tokens, std::int64_t completion_tokens);

 private:
  std::string kind_;
  std::string model_;
  std::chrono::steady_clock::time_point started_;
  bool succeeded_ = false;
  ModelCallSink* sink_;
  int retries_ = 0;
  std::int64_t prompt_tokens_ = 0;
  std::int64_t completion_tokens_ = 0;
};

// The integer members `prompt` and `completion` of `object`, as token counts; 0 for a member that
// is missing or not an integer, and for an `object` that is not an object.
std::pair<std::int64_t, std::int64_t> token_counts(const Json& object, const char* prompt, const char* completion);

// The prompt and completion tokens of an OpenAI answer's "usage" member, found in its raw body
// (an embeddings answer is not kept as a document); zeros when it has none.
std::pair<std::int64_t, std::int64_t> openai_usage(std::string_view raw_body);

}  // namespace npc
