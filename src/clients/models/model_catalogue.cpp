/*
 * Resolves a source name by a linear search of a constant table, on which the validity check for
 * JSON values also rests.
 */
#include "clients/models/model_catalogue.hpp"

#include <array>

namespace npc {

namespace {

constexpr std::array<CatalogueRow, 3> CATALOGUE = {{
    {"mistral", LlmBackend::ollama, "dolphin-mixtral", 0.7},
    {"llama", LlmBackend::ollama, "llama3", 0.7},
    {"openai", LlmBackend::openai, "gpt-4o", 0.7},
}};

}  // namespace

const CatalogueRow* find_catalogue_row(const std::string& source) {
  // The pointer handed out refers to static storage, so it stays valid without an owner.
  for (const CatalogueRow& row : CATALOGUE)
    if (source == row.source) return &row;
  return nullptr;
}

bool is_llm_source(const Json& value) {
  // Text is tested first because get<std::string> throws on other types.
  return value.is_string() && find_catalogue_row(value.get<std::string>()) != nullptr;
}

std::string unsupported_source_message(const Json& value) {
  return "Unsupported LLM source: " + (value.is_string() ? value.get<std::string>() : value.dump());
}

}  // namespace npc
