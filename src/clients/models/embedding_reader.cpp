#include "clients/models/embedding_reader.hpp"
#include "text/decimal.hpp"
#include "text/json_string.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace npc {
namespace {

constexpr const char* NO_DATA_ARRAY = "no \"data\" array with an item";
constexpr const char* NO_EMBEDDING = "data[0] has no non-empty \"embedding\" array";
constexpr const char* NOT_A_NUMBER = "data[0].embedding holds an item that is not a number";
constexpr const char* OUT_OF_RANGE = "data[0].embedding holds a number beyond the range of float";

// The part a value plays in the answer's shape.
enum class Role { other, root, data, first_item, embedding, in_embedding };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text that checks it is a single JSON value, with the same rules as the
// service's JSON library (RFC 8259 with UTF-8 checked in strings; a leading byte-order mark
// allowed; a NUL byte after the value taken as the end; a number beyond double's range
// refused), and follows the path root → "data" → [0] → "embedding" on the way. It keeps an
// explicit stack, so deep nesting costs memory, not the call stack.
class EmbeddingWalk {
 public:
  explicit EmbeddingWalk(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool run() {
    if (end_ - at_ >= 3 && static_cast<unsigned char>(at_[0]) == 0xEF && static_cast<unsigned char>(at_[1]) == 0xBB &&
        static_cast<unsigned char>(at_[2]) == 0xBF) {
      at_ += 3;
    }
    for (;;) {
      const Step step = value();
      if (step == Step::failed) return false;
      if (step == Step::opened) continue;  // the container's first item comes next
      // After a whole value: close containers, or move to the next item, or end.
      for (;;) {
        skip_space();
        // The JSON library reads a NUL byte after the value as the end of the text.
        if (open_.empty()) return at_ == end_ || *at_ == '\0';
        if (at_ == end_) return false;
        Container& in = open_.back();
        if (*at_ == ',') {
          ++at_;
          if (in.object && !member_name(in)) return false;
          break;
        }
        if (*at_ != (in.object ? '}' : ']')) return false;
        ++at_;
        open_.pop_back();
      }
    }
  }

  const char* verdict() const {
    if (!root_is_object_ || !data_is_array_ || !data_has_item_) return NO_DATA_ARRAY;
    if (!first_is_object_ || !embedding_is_array_ || embedding_items_ == 0) return NO_EMBEDDING;
    return problem_;
  }
  std::vector<float> take_vector() { return std::move(vector_); }

 private:
  struct Container {
    Role role;
    bool object;
    std::size_t items = 0;       // arrays: values seen so far
    Role next = Role::other;     // objects: the role of the member being read
  };

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // The role of a value that starts now, from the container it sits in.
  Role role_of_next_value() {
    if (open_.empty()) return Role::root;
    Container& in = open_.back();
    if (in.object) return in.next;
    const std::size_t index = in.items++;
    if (in.role == Role::data) return index == 0 ? Role::first_item : Role::other;
    if (in.role == Role::embedding) return Role::in_embedding;
    return Role::other;
  }

  enum class Step { failed, read, opened };

  // Reads one value whole, or opens a container that has items (they follow in run()'s loop,
  // so that nesting never deepens the call stack).
  Step value() {
    skip_space();
    if (at_ == end_) return Step::failed;
    const Role role = role_of_next_value();
    const char c = *at_;
    if (c == '{' || c == '[') {
      ++at_;
      const bool object = c == '{';
      begin(role, /*container=*/true, object);
      open_.push_back(Container{.role = role, .object = object, .items = 0, .next = Role::other});
      skip_space();
      if (at_ != end_ && *at_ == (object ? '}' : ']')) {
        ++at_;
        open_.pop_back();
        return Step::read;
      }
      if (object && !member_name(open_.back())) return Step::failed;
      return Step::opened;
    }
    bool ok = false;
    if (c == '-' || is_digit(c)) {
      ok = number(role);
    } else if (c == '"') {
      ok = string(nullptr);
      if (ok) begin(role, /*container=*/false, /*object=*/false);
    } else if (c == 't' || c == 'f' || c == 'n') {
      ok = literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
      if (ok) begin(role, /*container=*/false, /*object=*/false);
    }
    return ok ? Step::read : Step::failed;
  }

  // Reads `"name" :` of the next member of `in`, and notes the role its value will play.
  bool member_name(Container& in) {
    skip_space();
    if (at_ == end_ || *at_ != '"') return false;
    const bool wanted = in.role == Role::root || in.role == Role::first_item;
    name_.clear();
    if (!string(wanted ? &name_ : nullptr)) return false;
    in.next = Role::other;
    if (in.role == Role::root && name_ == "data") in.next = Role::data;
    if (in.role == Role::first_item && name_ == "embedding") in.next = Role::embedding;
    skip_space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool number(Role role) {
    const char* start = at_;
    if (*at_ == '-') ++at_;
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (is_digit(*at_)) {
      while (at_ != end_ && is_digit(*at_)) ++at_;
    } else {
      return false;
    }
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      while (at_ != end_ && is_digit(*at_)) ++at_;
    }
    // As in the JSON library, a number too large for a double makes the text not JSON.
    const double value = double_of(start, at_);
    if (!std::isfinite(value)) return false;
    if (role == Role::in_embedding) {
      embedding_number(value);
    } else {
      begin(role, /*container=*/false, /*object=*/false);
    }
    return true;
  }

  static double double_of(const char* start, const char* stop) {
    double value = 0;
    const auto [end, error] = read_double(start, stop, value);
    // Beyond double's range either way: read it as strtod does (infinity, or a value at or
    // near zero), as the JSON library does.
    if (error == std::errc::result_out_of_range) value = std::strtod(std::string(start, stop).c_str(), nullptr);
    return value;
  }

  void embedding_number(double value) {
    ++embedding_items_;
    // A number beyond float's range has no float value (converting it is undefined).
    if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
      if (problem_ == nullptr) problem_ = OUT_OF_RANGE;
      return;
    }
    vector_.push_back(static_cast<float>(value));
  }

  // Reads a string from its opening quote, checking its escapes and its UTF-8; its decoded
  // text goes to `out` when that is not null.
  bool string(std::string* out) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const char* start = at_;
      if (!utf8_character()) return false;
      if (out != nullptr) out->append(start, at_);
    }
  }

  bool utf8_character() {
    if (static_cast<unsigned char>(*at_) < 0x80) {
      ++at_;
      return true;
    }
    const std::size_t length = utf8_sequence_length(at_, end_);
    at_ += length;
    return length != 0;
  }

  bool escape(std::string* out) {
    const char* after = read_json_escape(at_ + 1, end_, out);  // past the backslash
    if (after == nullptr) return false;
    at_ = after;
    return true;
  }

  // A value in `role` starts: a container (an object or an array, as `object` says) or not.
  // Where a member name repeats, its later value replaces what the earlier one gave.
  void begin(Role role, bool container, bool object) {
    switch (role) {
      case Role::root: root_is_object_ = container && object; break;
      case Role::data:
        data_is_array_ = container && !object;
        data_has_item_ = false;
        first_is_object_ = false;
        reset_embedding(false);
        break;
      case Role::first_item:
        data_has_item_ = true;
        first_is_object_ = container && object;
        reset_embedding(false);
        break;
      case Role::embedding: reset_embedding(container && !object); break;
      case Role::in_embedding:  // not a number: numbers go to embedding_number
        ++embedding_items_;
        if (problem_ == nullptr) problem_ = NOT_A_NUMBER;
        break;
      case Role::other: break;
    }
  }

  void reset_embedding(bool is_array) {
    embedding_is_array_ = is_array;
    embedding_items_ = 0;
    problem_ = nullptr;
    vector_.clear();
  }

  const char* at_;
  const char* const end_;
  std::vector<Container> open_;
  std::string name_;
  bool root_is_object_ = false;
  bool data_is_array_ = false;
  bool data_has_item_ = false;
  bool first_is_object_ = false;
  bool embedding_is_array_ = false;
  std::size_t embedding_items_ = 0;  // values of any kind in the embedding array
  const char* problem_ = nullptr;    // the first item of the embedding that is not a float
  std::vector<float> vector_;
};

}  // namespace

EmbeddingReading read_first_embedding(std::string_view text) {
  EmbeddingWalk walk(text);
  EmbeddingReading reading;
  reading.is_json = walk.run();
  if (!reading.is_json) return reading;
  reading.malformed = walk.verdict();
  if (reading.malformed == nullptr) reading.vector = walk.take_vector();
  return reading;
}

}  // namespace npc
