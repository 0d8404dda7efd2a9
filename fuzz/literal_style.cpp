// Fuzz target: the input becomes one JSON value, which is written in the literal style, as
// one-line JSON and into both message templates. When the first byte is even and the rest is
// valid JSON, the value is that JSON; otherwise the bytes are read as a small program that
// builds a value (below), so that the value can hold what no parsed request holds: strings
// and keys that are not valid UTF-8, NaN and infinite numbers, binary values, deep nesting.
//
// Checks, per input: one-line JSON is printable ASCII on one line, always reads back as JSON,
// and reads back as the same value when every string was valid UTF-8 and every number finite;
// the literal style is valid UTF-8 with every character visible (no control or other
// non-printable character left unescaped); rendering inserts each value's written form once,
// where its placeholder stands, without scanning it again.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "fuzz_service.hpp"
#include "text/json_line.hpp"
#include "text/prompts.hpp"

namespace {

using npc::Json;

// Deeper values are not compared or copied: Json's comparison and copy recurse.
constexpr std::size_t kCompareDepth = 400;

bool valid_utf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t i = 0;
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  while (i < n) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &code);
    if (len <= 0) return false;
    i += len;
  }
  return true;
}

struct Built {
  Json value;
  bool round_trips = true;  // every string valid UTF-8, every number finite, nothing binary
  std::size_t depth = 0;
};

// Reads the bytes as a program. Each instruction is one byte, its low three bits the
// operation, its high five bits an argument k:
//   0 string of the next k bytes    1 integer from the next 8 bytes (unsigned when k is odd)
//   2 double from the next 8 bytes  3 true, false or null (k % 3)
//   4 open k + 1 arrays             5 open an object
//   6 close the innermost container 7 binary of the next k bytes
// Inside an object a string that comes when no key is pending becomes the next key; a value
// that comes with no key pending gets its position as key. Containers still open at the end
// are closed.
class Builder {
 public:
  Built run(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    end_ = data + size;
    stack_.push_back(Json::array());
    keys_.emplace_back();
    while (data_ < end_) step(*data_++);
    while (stack_.size() > 1) close();
    Json root = std::move(stack_.back());
    built_.value = root.size() == 1 ? std::move(root[0]) : std::move(root);
    return std::move(built_);
  }

 private:
  std::string take(std::size_t n) {
    n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - data_));
    std::string out(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    return out;
  }

  void add(Json value, bool is_text = false) {
    Json& top = stack_.back();
    std::optional<std::string>& key = keys_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
    } else if (!key && is_text) {
      key = value.get<std::string>();
    } else {
      top[key ? *key : std::to_string(top.size())] = std::move(value);
      key.reset();
    }
  }

  void open(Json container) {
    stack_.push_back(std::move(container));
    keys_.emplace_back();
    built_.depth = std::max(built_.depth, stack_.size() - 1);
  }

  void close() {
    if (stack_.size() <= 1) return;
    Json done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    add(std::move(done));
  }

  void step(std::uint8_t instruction) {
    const unsigned k = instruction >> 3;
    switch (instruction & 7) {
      case 0: {
        std::string text = take(k);
        if (!valid_utf8(text)) built_.round_trips = false;
        add(Json(std::move(text)), /*is_text=*/true);
        break;
      }
      case 1: {
        std::uint64_t bits = 0;
        const std::string raw = take(8);
        std::memcpy(&bits, raw.data(), raw.size());
        if (k % 2 == 1) add(Json(bits));
        else add(Json(static_cast<std::int64_t>(bits)));
        break;
      }
      case 2: {
        double number = 0;
        const std::string raw = take(8);
        std::memcpy(&number, raw.data(), raw.size());
        if (!std::isfinite(number)) built_.round_trips = false;
        add(Json(number));
        break;
      }
      case 3:
        add(k % 3 == 0 ? Json(true) : k % 3 == 1 ? Json(false) : Json(nullptr));
        break;
      case 4:
        for (unsigned i = 0; i <= k; ++i) open(Json::array());
        break;
      case 5:
        open(Json::object());
        break;
      case 6:
        close();
        break;
      case 7: {
        const std::string raw = take(k);
        built_.round_trips = false;
        add(Json::binary(std::vector<std::uint8_t>(raw.begin(), raw.end())));
        break;
      }
    }
  }

  const std::uint8_t* data_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::vector<Json> stack_;
  std::vector<std::optional<std::string>> keys_;
  Built built_;
};

// The depth of a parsed value, and whether it reads back unchanged (all its numbers finite).
// Iterative, so that it is safe on values of any depth.
void survey(Built& built) {
  std::vector<std::pair<const Json*, std::size_t>> todo{{&built.value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    built.depth = std::max(built.depth, d);
    if (v->is_number_float() && !std::isfinite(v->get<double>())) built.round_trips = false;
    if (v->is_structured())
      for (const Json& child : *v) todo.emplace_back(&child, d + 1);
  }
}

void check_json_line(const Built& built) {
  const std::string line = npc::to_json_line(built.value);
  for (unsigned char c : line)
    if (c < 0x20 || c > 0x7e) npc::fuzz::fail("one-line JSON holds a byte outside printable ASCII: " + line);
  const Json back = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (back.is_discarded()) npc::fuzz::fail("one-line JSON does not read back as JSON: " + line);
  if (built.round_trips && built.depth <= kCompareDepth && back != built.value)
    npc::fuzz::fail("one-line JSON reads back as another value: " + line);
}

void check_literal_style(const Json& value) {
  const std::string text = npc::literal_style(value);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &code);
    if (len <= 0) npc::fuzz::fail("the literal style is not valid UTF-8");
    if (code < 0x20 || code == 0x7f) npc::fuzz::fail("the literal style holds a control character");
    switch (utf8proc_category(code)) {
      case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
        if (code >= 0x80) npc::fuzz::fail("the literal style holds a character that is not printable");
        break;
      default:
        break;
    }
    i += len;
  }
  if (value.is_string() && npc::written_form(value) != value.get_ref<const std::string&>())
    npc::fuzz::fail("a text's written form is not the text itself");
}

const char kMetadataSystem[] =
    "You are a JSON generator. You only respond with valid JSON structures. Do not include any text outside "
    "the JSON block. Extract metadata from the player message in JSON format ONLY.\n\n         ";

void check_render(Built& built) {
  const std::string written = npc::written_form(built.value);
  const bool copyable = built.depth <= kCompareDepth;
  Json values = Json::object();
  values["format_instructions"] = "{message}";
  values["message"] = std::move(built.value);
  const auto extraction = npc::render(npc::metadata_prompt(), values);
  if (extraction.size() != 2 || extraction[0].content != std::string(kMetadataSystem) + "{message}" ||
      extraction[1].content != "Message: " + written)
    npc::fuzz::fail("metadata_prompt did not insert the values once each, unscanned");
  if (copyable) {
    for (const char* name : {"system_prompt", "player_name", "npc_name", "scene_context", "memory_metadata",
                             "intonation_metadata"})
      values[name] = values["message"];
    const auto reaction = npc::render(npc::reaction_prompt(), values);
    const std::string gap = "\n\n        ";
    const std::string user = "Player Name: " + written + gap + "NPC Name: " + written + gap + "Scene Context: " +
                             written + gap + "Memory Data: " + written + gap + "Intonation Data: " + written + gap +
                             "Current Player Message: " + written;
    if (reaction.size() != 2 || reaction[0].content != written || reaction[1].content != user)
      npc::fuzz::fail("reaction_prompt did not insert the values once each, unscanned");
  }
  built.value = std::move(values["message"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Built built;
  if (data[0] % 2 == 0) {
    built.value = Json::parse(data + 1, data + size, nullptr, /*allow_exceptions=*/false);
    if (!built.value.is_discarded()) survey(built);
  }
  if (data[0] % 2 == 1 || built.value.is_discarded()) built = Builder().run(data + 1, size - 1);
  check_json_line(built);
  check_literal_style(built.value);
  check_render(built);
  return 0;
}
