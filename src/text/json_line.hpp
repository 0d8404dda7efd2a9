#pragma once
// One-line JSON: the compact, ASCII-only JSON form in which the memory text shows metadata.
#include <string>

#include "text/json.hpp"

namespace npc {

// Writes `value` as JSON on a single line, in the layout the memory text uses:
//   - object members in their stored order, as `"key": value`, separated by ", ";
//     array items separated by ", "; "{}" and "[]" when empty; no other spaces, no line breaks;
//   - strings in double quotes; `"` -> \", `\` -> \\, line feed, carriage return, tab,
//     backspace and form feed -> \n \r \t \b \f; every other character outside U+0020..U+007E
//     (other control characters, U+007F, every non-ASCII character) -> \u and four lowercase
//     hex digits, characters above U+FFFF as their two UTF-16 surrogates; '/' is not escaped;
//   - integers (signed or unsigned) in decimal, a minus sign when negative;
//   - true, false, null as themselves; a fractional number as append_shortest_double writes
//     it (1.0, 0.1, 1e+16); an infinite or NaN number as null, so the output stays valid JSON;
//   - a byte that does not belong to a valid UTF-8 sequence inside a string as \ufffd (the
//     replacement character): the output is valid JSON whatever bytes the value held;
//   - a binary value as the array of its bytes.
// Accepts every Json value, nested to any depth (the walk keeps its own stack), and never
// throws except std::bad_alloc.
std::string to_json_line(const Json& value);

// Appends the one-line JSON of `value` to `out`. Same contract as to_json_line.
void append_json_line(std::string& out, const Json& value);

// Appends the shortest decimal that reads back as the same double, laid out as Python's repr
// does: fixed notation for magnitudes from 1e-4 up to below 1e16 (with ".0" for whole values:
// 1.0, 0.0001, 1000000000000000.0), otherwise d.ddde+XX or d.ddde-XX with at least two
// exponent digits (1e+16, 1e-05, 1.5e+300); "-" for negative values, -0.0 included.
// `value` must be finite.
void append_shortest_double(std::string& out, double value);

}  // namespace npc
