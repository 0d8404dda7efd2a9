/*
 * Builds the ASCII-only JSON line by appending to one output string. append_json_line hands
 * append_nested two callbacks, one for scalar values and one for keys, and both send text through
 * append_string, so keys and values are escaped alike. Finite floating-point numbers go on to
 * append_shortest_double, which takes its digits from std::to_chars and decides only where the
 * point, zeros and exponent stand.
 */
#include "text/json_line.hpp"

#include "text/json_string.hpp"
#include "text/json_walk.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace npc {
namespace {

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      // 0x7f is ASCII but lies outside the printable range the output keeps to, so it is escaped
      // along with the control characters.
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
        append_json_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(size - i), &cp);
    if (len <= 0) {
      // Not part of a valid UTF-8 sequence: stand in the replacement character for this byte.
      append_json_u_escape(out, 0xfffd);
      ++i;
      continue;
    }
    const auto code = static_cast<std::uint32_t>(cp);
    if (code > 0xffff) {
      const std::uint32_t v = code - 0x10000;
      append_json_u_escape(out, 0xd800 + (v >> 10));
      append_json_u_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_json_u_escape(out, code);
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
}

}  // namespace

void append_shortest_double(std::string& out, double value) {
  // to_chars in scientific form yields the shortest digits that round-trip (the closest such
  // digits when there is a choice); only the layout is done here.
  char buf[64];
  // The longest result is 24 characters (sign, 17 digits, point, e-308), so the buffer cannot run
  // out and res.ec needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // The sign is taken from the text rather than by comparing with zero, which is how -0.0 keeps
  // its minus.
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a leading '-' but not a '+', so the plus is stepped over first.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  const int decpt = exponent + 1;  // digits "d1d2..." mean 0.d1d2... * 10^decpt
  const int n = static_cast<int>(digits.size());
  // 1e-4 has decpt -3 and 1e15 has 16, so both stay fixed; 1e-5 (-4) and 1e16 (17) take the
  // exponent form.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt < n) {
    // 123.45 arrives as digits 12345 with decpt 3, so the point goes after the third digit.
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  } else {
    out += digits;
    // 1000000 arrives as the single digit 1 with decpt 7: six zeros restore the magnitude, and the
    // ".0" marks it as fractional.
    out.append(static_cast<std::size_t>(decpt - n), '0');
    out += ".0";
  }
}

namespace {

// Writes a value that is not an object or an array.
void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (std::isfinite(number)) {
        append_shortest_double(out, number);
      } else {
        out += "null";  // JSON has no infinity or NaN
      }
      return;
    }
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above 2^63 - 1 do not fit std::int64_t.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::binary: {
      out += '[';
      bool first = true;
      for (const std::uint8_t byte : value.get_binary()) {
        if (!first) out += ", ";
        first = false;
        // std::to_string takes the byte as an int, so 255 comes out as three digits and not as a
        // character.
        out += std::to_string(byte);
      }
      out += ']';
      return;
    }
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

void append_json_line(std::string& out, const Json& value) {
  append_nested(
      out, value, [](std::string& o, const Json& v) { append_scalar(o, v); },
      [](std::string& o, const std::string& k) { append_string(o, k); });
}

std::string to_json_line(const Json& value) {
  std::string out;
  append_json_line(out, value);
  return out;
}

}  // namespace npc
