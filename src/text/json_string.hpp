#pragma once
// The parts of a JSON string that every reader and writer of the service handles alike: UTF-8
// checked as RFC 3629 has it, and the backslash escapes of RFC 8259.
#include <cstddef>
#include <cstdint>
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

// Appends \u and the four lowercase hex digits of the UTF-16 code unit `unit`.
void append_json_u_escape(std::string& out, std::uint32_t unit);

// Appends the escape of the ASCII byte `c` inside a JSON string: \" \\ \b \f \n \r \t for
// those, \u00xx for any other; what needs escaping (control bytes, and perhaps U+007F) is the
// caller's choice.
void append_json_escape(std::string& out, unsigned char c);

}  // namespace npc
