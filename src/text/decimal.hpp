#pragma once
// Reading a decimal number into a double, the same on every standard library: std::from_chars
// for floating point where the library has it, else the C library's strtod in the "C" locale
// over the same forms. Thread-safe.
#include <charconv>

namespace npc {

// std::from_chars(first, last, value) in its general format: an optional '-', digits with an
// optional '.', an optional exponent, or inf/nan; no leading '+' or space, no hexadecimal. Reads
// the longest such prefix. On errc::result_out_of_range, `value` is left as it was.
std::from_chars_result read_double(const char* first, const char* last, double& value);

}  // namespace npc
