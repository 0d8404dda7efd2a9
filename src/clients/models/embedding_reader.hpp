#pragma once
// Reads the vector of an embeddings answer straight from its text, without building a JSON
// document of its thousands of numbers.
#include <string_view>
#include <vector>

namespace npc {

// What read_first_embedding found in an answer's text.
struct EmbeddingReading {
  bool is_json = false;             // the whole text is one JSON value
  const char* malformed = nullptr;  // when is_json: why there is no vector, or nullptr
  std::vector<float> vector;        // data[0].embedding, when is_json and not malformed
};

// Reads data[0].embedding of an embeddings answer: a non-empty array of numbers, each within
// the range of float. Reads as a JSON document would: where a member name repeats, the last
// one counts. Pure function; thread-safe.
EmbeddingReading read_first_embedding(std::string_view text);

}  // namespace npc
