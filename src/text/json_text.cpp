/*
 * Reads and writes JSON text through a quick path of its own, with the nlohmann library as the
 * fallback. Reader is a recursive descent over the text that builds the value in place; when it
 * returns false, the partial value is dropped and the library parses the text again from the
 * start, so errors come from the library. Writer appends to the caller's string, and append_json
 * cuts that string back to its former length before letting the library write the value instead.
 * Both find stretches of ordinary characters with plain_run_end and copy them whole.
 */
#include "text/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "text/decimal.hpp"
#include "text/json_string.hpp"

namespace npc {
namespace {

// Bounds the recursion of value, object and array, and so the stack they use. The outermost
// container has depth 1; a text with a 513th level goes to the library.
constexpr int MAX_DEPTH = 512;

// 0x7f counts as plain here, since JSON allows it unescaped.
bool is_plain(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

// The end of the run of plain bytes from `at` on: ASCII that a JSON string holds as it is (not
// '"', '\\' or a control character). Tests eight bytes at a time while none of them is special.
const char* plain_run_end(const char* at, const char* end) {
  // Multiplying ONES by a byte value repeats it in all eight bytes of the word.
  constexpr std::uint64_t ONES = 0x0101010101010101u, HIGHS = 0x8080808080808080u;
  // Nonzero exactly when some byte of the word is zero. A borrow may also mark a byte above a zero
  // one, so the result tells that there is a zero byte, not reliably where.
  const auto has_zero_byte = [](std::uint64_t word) { return (word - ONES) & ~word & HIGHS; };
  while (end - at >= 8) {
    std::uint64_t word = 0;
    // memcpy allows a read from any address, where a cast pointer would need alignment.
    std::memcpy(&word, at, sizeof word);
    // XOR turns each byte equal to the quote or backslash into zero for the test. The third term
    // finds bytes below 0x20 by the borrow from subtracting, and the last finds non-ASCII bytes by
    // their high bit.
    const std::uint64_t special = has_zero_byte(word ^ (ONES * '"')) | has_zero_byte(word ^ (ONES * '\\')) |
                                  ((word - ONES * 0x20) & ~word & HIGHS) | (word & HIGHS);
    // The word is not consumed: the byte loop below finds the exact stopping place, so the byte
    // order of the machine does not matter. That loop also takes the last one to seven bytes.
    if (special != 0) break;
    at += 8;
  }
  while (at != end && is_plain(static_cast<unsigned char>(*at))) ++at;
  return at;
}

// The one-pass reader. Every method returns false as soon as the text leaves what it takes;
// the caller then asks the library instead, so a false never needs a reason.
class Reader {
 public:
  // Keeps only pointers into `text`, so the characters must stay alive while the reader is used.
  explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool read_whole(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    // Anything but space after the value is refused, as in `1 2`.
    return at_ == end_;
  }

 private:
  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool literal(const char* word, std::size_t length) {
    // The remaining length is compared first so that memcmp stays within the text. What follows
    // the word is left to the caller: in `truex` the x fails there.
    if (static_cast<std::size_t>(end_ - at_) < length || std::memcmp(at_, word, length) != 0) return false;
    at_ += length;
    return true;
  }

  // `depth` counts the containers already open around this value; object and array receive it with
  // themselves included.
  bool value(Json& out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true", 4) && (out = true, true);
      // The comma expression makes the result true once the word has matched, whatever value was
      // assigned.
      case 'f': return literal("false", 5) && (out = false, true);
      case 'n': return literal("null", 4) && (out = nullptr, true);
      default: return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++at_;  // '{'
    out = Json::object();
    skip_space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    std::string name;
    for (;;) {
      skip_space();
      if (at_ == end_ || *at_ != '"') return false;
      // string() appends, so the previous member's name has to go first; reusing one string also
      // keeps its allocation.
      name.clear();
      if (!string(name)) return false;
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      skip_space();
      // Read into the member's place, as the library does: a repeated name keeps its first
      // place and takes the last value.
      if (!value(out[name], depth)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        // The next round insists on a quote, so a comma right before '}' is refused.
        continue;
      }
      if (*at_ != '}') return false;
      ++at_;
      return true;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++at_;  // '['
    out = Json::array();
    // The reference stays good throughout the loop because `out` itself is not assigned again;
    // nested values are written only into its items.
    Json::array_t& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_space();
      // The item is added as null and then filled in place, which saves moving it in later. After
      // a trailing comma, as in `[1,]`, value meets ']' and fails, and the array is dropped with
      // the rest.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != ']') return false;
      ++at_;
      return true;
    }
  }

  // A string from its opening quote; plain runs are copied whole.
  bool string(std::string& out) {
    ++at_;  // '"'
    for (;;) {
      const char* run = at_;
      at_ = plain_run_end(at_, end_);
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        // `after` is kept apart from at_ so that a null result is never stored as the position.
        const char* after = read_json_escape(at_ + 1, end_, &out);
        if (after == nullptr) return false;
        at_ = after;
        continue;
      }
      if (c < 0x20) return false;
      // Only bytes from 0x80 up get here: the run stops at nothing else but the quote, backslash
      // and control characters handled above.
      const std::size_t length = utf8_sequence_length(at_, end_);
      if (length == 0) return false;
      out.append(at_, length);
      at_ += length;
    }
  }

  // A number in RFC 8259's grammar. Like the library: an integer without a minus sign is
  // unsigned, one with it signed, and one beyond 64 bits a double; a double beyond range is
  // left to the library (which refuses it).
  bool number(Json& out) {
    const char* start = at_;
    if (at_ != end_ && *at_ == '-') ++at_;
    if (at_ == end_) return false;
    // A leading zero ends the integer part. In `01` the number is 0 and the 1 left over makes the
    // caller fail.
    if (*at_ == '0') {
      ++at_;
    } else if (*at_ >= '1' && *at_ <= '9') {
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    } else {
      return false;
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      integral = false;
      ++at_;
      const char* digits = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      // At least one digit must follow the point, so `1.` is refused, although std::from_chars
      // would take it.
      if (at_ == digits) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      const char* digits = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      if (at_ == digits) return false;
    }
    if (integral) {
      if (*start == '-') {
        std::int64_t value = 0;
        // Digits were checked above, so the only failure left is overflow, which falls through to
        // the double below. 18446744073709551616, one past the unsigned range, is read that way as
        // about 1.8e19.
        if (std::from_chars(start, at_, value).ec == std::errc()) {
          out = value;
          return true;
        }
      } else {
        std::uint64_t value = 0;
        if (std::from_chars(start, at_, value).ec == std::errc()) {
          out = value;
          return true;
        }
      }
    }
    double value = 0;
    const auto [end, error] = read_double(start, at_, value);
    // 1e400 ends here with an out-of-range error. The test on `end` makes sure the conversion used
    // precisely the characters the grammar accepted.
    if (error != std::errc() || end != at_ || !std::isfinite(value)) return false;
    out = value;
    return true;
  }

  const char* at_;
  const char* end_;
};

// The writer; returns false at a value it leaves to the library (a string that is not UTF-8,
// a binary or discarded value).
class Writer {
 public:
  // Holds a reference to the caller's string and appends as it goes, so after a false return that
  // string ends in a partial value.
  explicit Writer(std::string& out) : out_(out) {}

  bool value(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          if (!string(name)) return false;
          out_ += ':';
          // The parameter `value` hides the method of the same name, hence `this->`.
          if (!this->value(member)) return false;
        }
        out_ += '}';
        return true;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const Json& item : value.get_ref<const Json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          if (!this->value(item)) return false;
        }
        out_ += ']';
        return true;
      }
      case Json::value_t::string: return string(value.get_ref<const std::string&>());
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return true;
      case Json::value_t::null: out_ += "null"; return true;
      case Json::value_t::number_integer: return integer(value.get<std::int64_t>());
      case Json::value_t::number_unsigned: return integer(value.get<std::uint64_t>());
      case Json::value_t::number_float: out_ += value.dump(); return true;  // the library's own form
      default: return false;
    }
  }

 private:
  template <typename Integer>
  bool integer(Integer number) {
    // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so 24 are enough.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    out_.append(digits, static_cast<std::size_t>(end - digits));
    return error == std::errc();
  }

  bool string(const std::string& text) {
    out_ += '"';
    const char* at = text.data();
    const char* end = at + text.size();
    while (at != end) {
      const char* run = at;
      at = plain_run_end(at, end);
      out_.append(run, static_cast<std::size_t>(at - run));
      if (at == end) break;
      const unsigned char c = static_cast<unsigned char>(*at);
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence_length(at, end);
        // Valid non-ASCII text is copied as it is, not escaped; an invalid sequence gives up the
        // whole value to the library.
        if (length == 0) return false;
        out_.append(at, length);
        at += length;
        continue;
      }
      ++at;
      // `c` can only be a quote, a backslash or a control character here, just those that JSON
      // requires to be escaped.
      append_json_escape(out_, c);
    }
    out_ += '"';
    return true;
  }

  std::string& out_;
};

}  // namespace

Json read_json(std::string_view text) {
  Json value;
  if (Reader(text).read_whole(value)) return value;
  // Throws the library's parse error if the text is malformed; texts that Reader merely declined
  // still come back as values.
  return Json::parse(text);
}

Json read_json_or_discarded(std::string_view text) {
  Json value;
  if (Reader(text).read_whole(value)) return value;
  // With exceptions off, malformed text yields a discarded value, which the caller must test for
  // with is_discarded().
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

void append_json(std::string& out, const Json& value) {
  const std::size_t before = out.size();
  if (Writer(out).value(value)) return;
  // Removes what Writer had appended but keeps the caller's earlier text. It comes before dump(),
  // which throws on a string that is not UTF-8, so `out` is then already back to its former
  // content.
  out.resize(before);
  out += value.dump();
}

std::string write_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace npc
