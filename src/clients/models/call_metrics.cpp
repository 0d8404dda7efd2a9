#include "clients/models/call_metrics.hpp"

#include "metrics/metrics.hpp"
#include "text/json_text.hpp"

namespace npc {

ModelCallMeter::ModelCallMeter(std::string kind, std::string model, ModelCallSink* sink)
    : kind_(std::move(kind)), model_(std::move(model)), started_(std::chrono::steady_clock::now()), sink_(sink) {}

ModelCallMeter::~ModelCallMeter() {
  metrics::Registry& registry = metrics::registry();
  const auto duration = std::chrono::steady_clock::now() - started_;
  const double seconds = std::chrono::duration<double>(duration).count();

  registry.add(metrics::MODEL_CALLS, {{"kind", kind_}, {"model", model_}, {"outcome", succeeded_ ? "ok" : "failed"}});
  registry.observe(metrics::MODEL_CALL_SECONDS, {{"kind", kind_}, {"model", model_}}, seconds);
  // Last, so that the names can move: nothing here allocates.
  if (sink_ != nullptr) {
    sink_->record_call(ModelCallRecord{std::move(kind_), std::move(model_), started_, duration, retries_,
                                       prompt_tokens_, completion_tokens_, succeeded_});
  }
}

void ModelCallMeter::retried() {
  ++retries_;
  metrics::registry().add(metrics::MODEL_RETRIES, {{"kind", kind_}, {"model", model_}});
}

void ModelCallMeter::succeed(std::int64_t prompt_tokens, std::int64_t completion_tokens) {
  succeeded_ = true;
  prompt_tokens_ = prompt_tokens;
  completion_tokens_ = completion_tokens;
  metrics::Registry& registry = metrics::registry();
  if (prompt_tokens > 0) registry.add(metrics::MODEL_TOKENS, {{"model", model_}, {"type", "prompt"}}, prompt_tokens);
  if (completion_tokens > 0)
    registry.add(metrics::MODEL_TOKENS, {{"model", model_}, {"type", "completion"}}, completion_tokens);
}

std::pair<std::int64_t, std::int64_t> openai_usage(std::string_view raw_body) {
  // "usage" comes last in OpenAI's answers; an embeddings answer holds thousands of numbers
  // before it, so look from the end and parse only that object.
  const std::size_t at = raw_body.rfind("\"usage\"");
  if (at == std::string_view::npos) return {0, 0};
  const std::size_t open = raw_body.find('{', at);
  const std::size_t close = open == std::string_view::npos ? open : raw_body.find('}', open);
  if (close == std::string_view::npos) return {0, 0};
  const Json usage = read_json_or_discarded(raw_body.substr(open, close - open + 1));
  return token_counts(usage, "prompt_tokens", "completion_tokens");
}

std::pair<std::int64_t, std::int64_t> token_counts(const Json& object, const char* prompt, const char* completion) {
  const auto count = [&object](const char* name) -> std::int64_t {
    if (!object.is_object()) return 0;
    auto found = object.find(name);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
  };
  return {count(prompt), count(completion)};
}

}  // namespace npc
