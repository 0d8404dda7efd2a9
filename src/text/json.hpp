#pragma once
// The JSON type used throughout the service: objects keep their members in insertion order,
// which the stored metadata, the records and every response rely on.
#include <nlohmann/json.hpp>

namespace npc {
using Json = nlohmann::ordered_json;
}  // namespace npc
