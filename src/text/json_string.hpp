#pragma once
// The parts of a JSON string that every reader of the service decodes alike: UTF-8 checked as
// RFC 3629 has it, and the backslash escapes of RFC 8259.
#include <cstddef>
#include <string>

namespace npc {

// The length of the valid UTF-8 sequence of a non-ASCII character that starts at `at` (2 to 4
// bytes, all before `end`), or 0 when there is none: no overlong forms, no surrogates, nothing
// above U+10FFFF. `at` must be before `end`.
std::size_t utf8_sequence_length(const char* at, const char* end);

// Reads the escape whose backslash is just before `at`: \" \\ \/ \b \f \n \r \t, or \u and four
// hex digits (a high surrogate only with its low one in a second \u). Appends its character,
// as UTF-8, to `out` unless it is null, and returns where the escape ends; returns null, with
// nothing appended, for any other text.
const char* read_json_escape(const char* at, const char* end, std::string* out);

}  // namespace npc
