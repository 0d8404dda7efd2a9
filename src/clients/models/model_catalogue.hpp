#pragma once
// The response-model catalogue: which source names a request may give and what each one runs.
#include <string>

#include "text/json.hpp"

namespace npc {

// The service that runs a response model.
enum class LlmBackend { ollama, openai };

// One row of the catalogue: a source name and the model it stands for. Rows are constants,
// safe to read from any thread.
struct CatalogueRow {
  const char* source;
  LlmBackend backend;
  const char* model;
  double temperature;
};

// Returns the catalogue row for `source`, compared with mistral, llama and openai in that order
// by exact, case-sensitive equality; nullptr when none matches.
const CatalogueRow* find_catalogue_row(const std::string& source);

// Returns true when `value` is a text naming a catalogue row ("mistral", "llama" or "openai").
bool is_llm_source(const Json& value);

// Returns the failure text for a refused source: "Unsupported LLM source: " and the name, or,
// for a value that is not text, its JSON text.
std::string unsupported_source_message(const Json& value);

}  // namespace npc
