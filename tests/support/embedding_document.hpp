#pragma once
// How a whole JSON document reads an embeddings answer: the reference that the client's
// streaming reader must agree with.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/json.hpp"

namespace npc::testing {

// Whether `text` is JSON, and data[0].embedding as floats when it is a non-empty array of
// numbers within float's range (`has_vector`); the vector stays empty otherwise.
struct DocumentReading {
  bool is_json = false;
  bool has_vector = false;
  std::vector<float> vector;
};

inline DocumentReading read_as_document(const std::string& text) {
  DocumentReading reading;
  const Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return reading;
  reading.is_json = true;
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array() || body["data"].empty()) return reading;
  const Json& item = body["data"][0];
  if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array() || item["embedding"].empty())
    return reading;
  std::vector<float> vector;
  for (const Json& number : item["embedding"]) {
    if (!number.is_number()) return reading;
    const double value = number.get<double>();
    if (!(std::fabs(value) <= std::numeric_limits<float>::max())) return reading;
    vector.push_back(static_cast<float>(value));
  }
  reading.has_vector = true;
  reading.vector = std::move(vector);
  return reading;
}

}  // namespace npc::testing
