#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace npc {

// The moment `text` names in UTC, read whole with the strptime-style `format` in the "C" locale
// (%a %A %b %d %e %y %Y %H %M %S and literal text); nothing when the text does not fit the
// format entirely or names no valid moment. Thread-safe.
std::optional<std::time_t> parse_utc_time(const std::string& text, const char* format);

}  // namespace npc
