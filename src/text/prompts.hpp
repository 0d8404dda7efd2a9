#pragma once
// The two message templates of the service, their rendering, and the literal style in which
// mappings and lists are written into prompts.
#include <string>
#include <vector>

#include "text/json.hpp"

namespace npc {

// One rendered message: a role ("system" or "user") and its text. A plain value type.
struct PromptMessage {
  std::string role;
  std::string content;

  bool operator==(const PromptMessage&) const = default;
};

// Returns {"role": ..., "content": ...}, members in that order.
Json to_json(const PromptMessage& message);

// Returns the JSON array of the messages' JSON forms, in order.
Json to_json(const std::vector<PromptMessage>& messages);

// An ordered list of (role, template text) entries. A template text holds placeholders
// "{name}", where name is one or more ASCII letters, digits or underscores; "{{" and "}}" stand
// for a literal brace; any other brace is copied unchanged. Immutable once built, so one
// template may be rendered from any number of threads at once.
struct MessageTemplate {
  struct Entry {
    std::string role;
    std::string text;
  };
  std::vector<Entry> entries;
};

// Returns one PromptMessage per entry of `tmpl`, in order, each with its entry's role and its
// text copied unchanged except that every placeholder is replaced by written_form of the value
// of that name in `values` (a JSON object). Inserted text is never scanned again, so braces in
// a value stay as they are. Every entry sees all of `values`; names an entry does not use are
// ignored. Throws std::invalid_argument naming the placeholder when `values` has no member of
// that name (or is not an object). Keeps no state; thread-safe.
std::vector<PromptMessage> render(const MessageTemplate& tmpl, const Json& values);

// Returns the text written for `value` where it fills a placeholder: a string as itself (no
// quotes, no escapes), an integer as its decimal digits, anything else (an object, an array,
// true, false, null, a fractional number) in literal_style. Never throws except std::bad_alloc.
std::string written_form(const Json& value);

// Returns `value` in the literal style, the way Python's repr() writes the equivalent value:
//   - object: "{" + key: value pairs (keys quoted) joined by ", " + "}", in the stored order;
//   - array: "[" + items joined by ", " + "]";
//   - string: quoted with ' unless it holds a ' and no ", then with "; inside it \ -> \\,
//     the delimiter ' -> \', tab/line feed/carriage return -> \t \n \r, other characters
//     below U+0020 and U+007F -> \xNN; non-ASCII characters kept unless Unicode does not class
//     them as printable (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs), which become
//     \xNN (up to U+00FF), \uNNNN (up to U+FFFF) or \UNNNNNNNN, lowercase hex; a byte that is
//     not part of a valid UTF-8 sequence becomes \xNN;
//   - integer: decimal digits; true/false/null: True/False/None;
//   - fractional number: the shortest decimal that reads back as the same double, in Python's
//     layout (1.0, 0.1, 1e+16, 1e-05, -0.0, inf, nan);
//   - binary: a bytes literal b'...'.
// Accepts any nesting depth (the walk keeps its own stack). Never throws except
// std::bad_alloc.
std::string literal_style(const Json& value);

// The extraction template: a system entry holding the fixed JSON-generator instruction and the
// placeholder {format_instructions}, and a user entry "Message: {message}". Built on first use;
// lives until the process ends.
const MessageTemplate& metadata_prompt();

// The reply template: a system entry "{system_prompt}" and a user entry with the six labelled
// pieces {player_name}, {npc_name}, {scene_context}, {memory_metadata},
// {intonation_metadata} and {message}. Built on first use; lives until the process ends.
const MessageTemplate& reaction_prompt();

}  // namespace npc
