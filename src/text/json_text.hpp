#pragma once
// JSON text read and written on the request path: the same values and bytes as the JSON
// library's parse and dump, a few times faster on the texts the service trades.
#include <string>
#include <string_view>

#include "text/json.hpp"

namespace npc {

// The value of `text`, exactly as Json::parse(text) gives it: the same tree, number types and
// member order (a repeated name keeps its first place and its last value), and the same
// exception (Json::parse_error) with the same message when `text` is not one JSON value. A
// one-pass reader takes the texts it recognises (RFC 8259 with UTF-8 checked in strings,
// numbers within range, nesting up to 512 deep); any other text, a faulty one included, goes
// to the library, whose judgement is the reference. Thread-safe.
Json read_json(std::string_view text);

// As read_json, but a text that is not one JSON value gives a discarded value, as
// Json::parse(text, nullptr, false) does.
Json read_json_or_discarded(std::string_view text);

// The compact JSON text of `value`, byte for byte as value.dump(): members in their order,
// no spaces, `"` `\` and control characters escaped (\b \f \n \r \t, others as \u00xx), every
// other character as its UTF-8 bytes. A string that is not valid UTF-8 throws the library's
// Json::type_error, as dump() does.
std::string write_json(const Json& value);

// Appends write_json(value) to `out`; on a throw, `out` is as it was.
void append_json(std::string& out, const Json& value);

}  // namespace npc
