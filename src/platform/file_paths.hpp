#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace npc {

// Why Windows cannot give one directory the UTF-8 name `name`, as the end of a sentence that
// begins "must ..." (e.g. "not contain ':'"), or nothing when it can. Refused: the names Windows
// keeps for devices (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9), in any case and with or without
// an extension; a name that ends with a dot or a space; the characters < > : " | ? * and both
// slashes; control characters. Pure: the same answer on every host.
std::optional<std::string> windows_name_problem(std::string_view name);

// windows_name_problem() on Windows; nothing on Linux, where only '/' and NUL are refused, and
// those by the callers themselves.
std::optional<std::string> host_name_problem(std::string_view name);

// The path whose name is the UTF-8 text `utf8`, on every host: Windows's wide-character file
// APIs get the same characters.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The UTF-8 text of `path`: what path_from_utf8 took.
std::string utf8_of(const std::filesystem::path& path);

}  // namespace npc
