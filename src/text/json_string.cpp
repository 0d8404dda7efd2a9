/*
 * Checks UTF-8 sequences, decodes JSON escapes and writes them. Reading goes from read_json_escape
 * through code_unit, which collects four hex digits, to append_utf8, which encodes the finished
 * code point. The functions share no state: readers take a position and an end, and report failure
 * by null or 0 so the caller's own position is untouched.
 */
#include "text/json_string.hpp"

#include <cstdint>

namespace npc {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits from `at` as a UTF-16 code unit; null when they are not there.
const char* code_unit(const char* at, const char* end, std::uint32_t& unit) {
  // The length is tested before any digit is read, so a text ending in the middle of an escape is
  // refused without reading past `end`.
  if (end - at < 4) return nullptr;
  unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(at[i]);
    if (digit < 0) return nullptr;
    // Each digit shifts the earlier ones up by four bits: 00e9 ends as 0xe9.
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return at + 4;
}

// Expects a code point that is neither a surrogate nor above U+10FFFF, and does not check;
// read_json_escape sees to both. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::size_t utf8_sequence_length(const char* at, const char* end) {
  const auto byte = [at](std::ptrdiff_t i) { return static_cast<unsigned char>(at[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // Only the first continuation byte ever has a narrower range. After E0 or F0 a smaller one would
  // be an overlong form, after ED a larger one a surrogate (ED A0 80 is U+D800), and after F4 a
  // larger one would pass U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the final 0, as do
  // ASCII bytes, stray continuation bytes and F5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are looked at, since they may lie beyond `end`.
  if (end - at < static_cast<std::ptrdiff_t>(length)) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(static_cast<std::ptrdiff_t>(i)) < 0x80 || byte(static_cast<std::ptrdiff_t>(i)) > 0xBF) return 0;
  }
  return length;
}

const char* read_json_escape(const char* at, const char* end, std::string* out) {
  if (at == end) return nullptr;
  char plain = 0;
  switch (*at) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint32_t code = 0;
      at = code_unit(at + 1, end, code);
      if (at == nullptr || (code >= 0xDC00 && code <= 0xDFFF)) return nullptr;  // a low surrogate alone
      if (code >= 0xD800 && code <= 0xDBFF) {
        std::uint32_t low = 0;
        if (end - at < 2 || at[0] != '\\' || at[1] != 'u') return nullptr;
        at = code_unit(at + 2, end, low);
        if (at == nullptr || low < 0xDC00 || low > 0xDFFF) return nullptr;
        // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      // Appending waits until the whole escape has been checked, which is why a refused one leaves
      // `out` unchanged.
      if (out != nullptr) append_utf8(*out, code);
      return at;
    }
    default: return nullptr;
  }
  if (out != nullptr) *out += plain;
  return at + 1;
}

void append_json_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Only the low 16 bits are used, so a character above U+FFFF must already be split into
  // surrogates. The array has no terminating zero, so its size is exactly the six characters to
  // append.
  const char escaped[] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                          HEX[unit & 0xF]};
  out.append(escaped, sizeof escaped);
}

void append_json_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: append_json_u_escape(out, c);
  }
}

}  // namespace npc
