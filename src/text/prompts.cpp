/*
 * Fills message templates with values and writes those values in a Python-like literal form.
 * render passes each entry's text to render_text, which copies it and replaces placeholders
 * through append_written_form: a string goes in bare, anything else goes through append_literal,
 * which walks containers with append_nested. The two templates are function-local statics whose
 * placeholder names must match the member names of the object given to render.
 */
#include "text/prompts.hpp"

#include "text/json_walk.hpp"

#include "text/json_line.hpp"

#include <utf8proc.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace npc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends a backslash, `letter` and `digits` lowercase hex digits of `code`.
void append_hex_escape(std::string& out, char letter, std::uint32_t code, int digits) {
  out += '\\';
  out += letter;
  // Starts at the highest requested digit: four digits of 0x200b use shifts 12, 8, 4 and 0. Bits
  // above the requested width are lost, so the caller picks a width that holds the code.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Python's printable test for characters above U+007F.
bool is_printable(utf8proc_int32_t code) {
  // The categories come from the linked utf8proc's Unicode tables, so a character those tables do
  // not know counts as unassigned (CN) and gets escaped.
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Appends the escaped form of one ASCII byte inside a quoted literal delimited by `delim`.
// Returns false when the byte is not ASCII.
bool append_ascii(std::string& out, unsigned char c, char delim) {
  // Nothing has been written at this point, so the caller is free to decode or escape the byte
  // itself.
  if (c >= 0x80) return false;
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    default:
      // Only the chosen delimiter is escaped; the other kind of quote falls through and is copied
      // as it is.
      if (c == static_cast<unsigned char>(delim)) {
        out += '\\';
        out += delim;
      } else if (c < 0x20 || c == 0x7f) {
        append_hex_escape(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
  }
  return true;
}

// Writes `text` as a quoted literal, choosing the delimiter as Python does. With `as_bytes`
// (the body of a bytes literal), every byte above 0x7f is written as \xNN instead of decoded.
void append_quoted(std::string& out, std::string_view text, bool as_bytes = false) {
  const bool has_apostrophe = text.find('\'') != std::string_view::npos;
  const bool has_quote = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid an escape: it's becomes "it's", while a text with
  // both kinds, or with neither, takes single quotes and has its apostrophes escaped.
  const char delim = (has_apostrophe && !has_quote) ? '"' : '\'';
  out += delim;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (append_ascii(out, bytes[i], delim)) {
      ++i;
      continue;
    }
    utf8proc_int32_t code = 0;
    // The -1 for a bytes literal sends each non-ASCII byte into the same \xNN branch that handles
    // invalid UTF-8.
    const utf8proc_ssize_t len =
        as_bytes ? -1 : utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(size - i), &code);
    if (len <= 0) {
      append_hex_escape(out, 'x', bytes[i], 2);
      ++i;
      continue;
    }
    if (is_printable(code)) {
      // Copies the original UTF-8 bytes, so printable text needs no re-encoding.
      out.append(text.substr(i, static_cast<std::size_t>(len)));
    } else if (code <= 0xff) {
      append_hex_escape(out, 'x', static_cast<std::uint32_t>(code), 2);
    } else if (code <= 0xffff) {
      append_hex_escape(out, 'u', static_cast<std::uint32_t>(code), 4);
    } else {
      append_hex_escape(out, 'U', static_cast<std::uint32_t>(code), 8);
    }
    i += static_cast<std::size_t>(len);
  }
  out += delim;
}

// Writes a value that is not an object or an array.
void append_literal_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_quoted(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // NaN and the infinities must be caught here because append_shortest_double requires a
      // finite value.
      if (std::isnan(number)) {
        out += "nan";
      } else if (std::isinf(number)) {
        out += number < 0 ? "-inf" : "inf";
      } else {
        append_shortest_double(out, number);
      }
      return;
    }
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      out += 'b';
      append_quoted(out,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    /*as_bytes=*/true);
      return;
    }
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      return;
  }
}

// Keys go through append_quoted just as string values do, so both follow the same delimiter and
// escape rules.
void append_literal(std::string& out, const Json& value) {
  append_nested(
      out, value, [](std::string& o, const Json& v) { append_literal_scalar(o, v); },
      [](std::string& o, const std::string& k) { append_quoted(o, k); });
}

// Only a string at the top level loses its quotes; inside a container it keeps them, so "a" is
// written as a, but ["a"] as ['a'].
void append_written_form(std::string& out, const Json& value) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else {
    // Integers come out as their digits here too, the same as their literal style.
    append_literal(out, value);
  }
}

// Plain ASCII ranges keep the test independent of the locale and valid for negative char values.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string render_text(std::string_view text, const Json& values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Doubled braces are tested before placeholders, so "{{name}}" comes out as {name} without a
    // lookup, and "{{{name}}}" as the value between literal braces.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      out += c;  // "{{" or "}}": a literal brace
      i += 2;
      continue;
    }
    if (c == '{') {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      // A placeholder needs at least one name character and a closing brace right after the name;
      // "{}" and "{a b}" fail this and are copied as ordinary text.
      if (end > i + 1 && end < text.size() && text[end] == '}') {
        const std::string name(text.substr(i + 1, end - i - 1));
        // find is called only on an object; for other values the check below throws before `found`
        // is looked at.
        const auto found = values.is_object() ? values.find(name) : values.end();
        if (!values.is_object() || found == values.end()) {
          throw std::invalid_argument("no value for the placeholder {" + name + "}");
        }
        append_written_form(out, *found);
        i = end + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

Json to_json(const PromptMessage& message) {
  Json out = Json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  return out;
}

Json to_json(const std::vector<PromptMessage>& messages) {
  Json out = Json::array();
  for (const PromptMessage& message : messages) out.push_back(to_json(message));
  return out;
}

// A missing value in one entry throws out of the whole call, so the caller never receives a partly
// rendered list.
std::vector<PromptMessage> render(const MessageTemplate& tmpl, const Json& values) {
  std::vector<PromptMessage> out;
  out.reserve(tmpl.entries.size());
  for (const MessageTemplate::Entry& entry : tmpl.entries) {
    out.push_back(PromptMessage{entry.role, render_text(entry.text, values)});
  }
  return out;
}

std::string written_form(const Json& value) {
  std::string out;
  append_written_form(out, value);
  return out;
}

std::string literal_style(const Json& value) {
  std::string out;
  append_literal(out, value);
  return out;
}

const MessageTemplate& metadata_prompt() {
  // Initialisation of a local static is thread-safe, so the first calls may come from several
  // threads at once. The spaces inside the text are part of the prompt as sent.
  static const MessageTemplate tmpl{{
      {"system",
       "You are a JSON generator. You only respond with valid JSON structures. Do not include "
       "any text outside the JSON block. Extract metadata from the player message in JSON "
       "format ONLY.\n\n"
       "         {format_instructions}"},
      {"user", "Message: {message}"},
  }};
  return tmpl;
}

const MessageTemplate& reaction_prompt() {
  // The system text comes entirely from the values, so `system_prompt` must be present along with
  // the six names in the user entry. A mapping given for one of them appears in literal style, a
  // string without quotes.
  static const MessageTemplate tmpl{{
      {"system", "{system_prompt}"},
      {"user",
       "Player Name: {player_name}\n\n"
       "        NPC Name: {npc_name}\n\n"
       "        Scene Context: {scene_context}\n\n"
       "        Memory Data: {memory_metadata}\n\n"
       "        Intonation Data: {intonation_metadata}\n\n"
       "        Current Player Message: {message}"},
  }};
  return tmpl;
}

}  // namespace npc
