#pragma once
// The inspector's static files and the OpenAPI document, embedded in the binary at build time
// (src/inspector/embed_assets.cmake writes their bytes into a generated source file).
#include <span>
#include <string_view>

namespace npc::inspector {

// One embedded file. The views point into static storage and stay valid for the life of the
// process; all of it is read-only, so safe to use from any thread.
struct Asset {
  std::string_view name;          // the file name under src/inspector/, e.g. "inspector.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::string_view body;          // the file's bytes as stored
};

// Every embedded file of src/inspector/, by name.
std::span<const Asset> assets();

// The asset named `name`, or nullptr.
const Asset* find_asset(std::string_view name);

// docs/openapi.json, byte for byte.
std::string_view openapi_document();

}  // namespace npc::inspector
