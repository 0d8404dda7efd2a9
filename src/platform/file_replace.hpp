#pragma once
// Replacing a small file whole, so that a reader sees either nothing or all of it.
#include <filesystem>
#include <string_view>

namespace npc {

// Writes `contents` to a temporary file beside `path`, flushes it to the disk and renames it
// over `path`. Throws std::runtime_error naming `path` and the reason when any step fails; the
// temporary file is removed then.
void replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace npc
