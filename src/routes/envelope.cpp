#include "routes/envelope.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clients/models/model_catalogue.hpp"
#include "log/console.hpp"
#include "platform/descriptor_budget.hpp"
#include "platform/file_paths.hpp"
#include "text/json_text.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

// How long a request waits for room to open its pair's store while every open store is in use,
// or while the process is out of descriptors.
constexpr auto kWaitForRoom = std::chrono::seconds(30);

// Refuses bodies nested deeper than `limit` before the parser recurses into them.
void check_depth(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Brackets inside strings don't count, so {"a":"[["} reaches depth 1 only. Malformed text passes
  // through here and is left to the parser.
  for (char c : text) {
    if (in_string) {
      // A backslash covers just the next character, so an escaped quote doesn't end the string,
      // while the quote after an escaped backslash does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) throw EnvelopeError("request body nests deeper than " + std::to_string(limit) + " levels");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

const Json& member(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) throw EnvelopeError(std::string("request body lacks the member \"") + name + "\"");
  // The reference points into `object`, which must outlive it.
  return *found;
}

std::string text_member(const Json& object, const char* name) {
  const Json& value = member(object, name);
  if (!value.is_string())
    throw EnvelopeError(std::string("member \"") + name + "\" must be a string, not " + value.type_name());
  return value.get<std::string>();
}

bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    std::size_t extra;
    char32_t code;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; code = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; code = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; code = c & 0x07; }
    else return false;
    // Each continuation byte adds six bits: C3 A9 starts with code 3 and gives 3 * 64 + 0x29 =
    // 0xE9. A sequence cut off by the end of the text fails.
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code that needs each length, indexed by the number of extra bytes. It rejects
    // overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and codes above 0x10FFFF fail as
    // well.
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool json_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // Text counts by length, not by meaning: a `save` of "false" is true.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

RequestBody read_request_body(RouteKind route, const std::string& body) {
  check_depth(body, MAX_BODY_DEPTH);
  Json parsed = read_json_or_discarded(body);
  if (parsed.is_discarded()) throw EnvelopeError("request body is not valid JSON");
  if (!parsed.is_object()) throw EnvelopeError(std::string("request body must be a JSON object, not ") + parsed.type_name());

  RequestBody out;
  if (route != RouteKind::save) {
    out.system_reaction_prompt = member(parsed, "system_reaction_prompt");
    out.scene_context = member(parsed, "scene_context");
  }
  out.speaker = text_member(parsed, "speaker");
  out.message = text_member(parsed, "message");
  if (route == RouteKind::chat) out.responder = text_member(parsed, "responder");
  if (route != RouteKind::save) out.save = json_truth(member(parsed, "save"));
  const Json& metadata = member(parsed, "metadata");
  if (!metadata.is_object()) throw EnvelopeError("member \"metadata\" must be an object");
  out.interpreter_llm_source = member(metadata, "interpreter_llm_source");
  out.response_llm_source = member(metadata, "response_llm_source");
  return out;
}

std::string make_memory_key(const std::string& player_id, const std::string& npc_id) {
  std::string key = player_id + "_" + npc_id;
  if (key.find('/') != std::string::npos) throw EnvelopeError("pair key must not contain '/'");
  // The key names a directory: longer than a file name may be, its store could never be made.
  if (key.size() > MAX_MEMORY_KEY_BYTES)
    throw EnvelopeError("pair key is " + std::to_string(key.size()) + " bytes long; at most " +
                        std::to_string(MAX_MEMORY_KEY_BYTES) + " are allowed");
  if (key.find('\0') != std::string::npos) throw EnvelopeError("pair key must not contain a NUL character");
  // The key names the pair's directory: on Windows, a name that host cannot give a directory.
  if (auto problem = host_name_problem(key)) throw EnvelopeError("pair key must " + *problem);
  if (!valid_utf8(key)) throw EnvelopeError("pair key is not valid UTF-8");
  return key;
}

void check_llm_source(const Json& source) {
  if (!is_llm_source(source)) throw EnvelopeError(unsupported_source_message(source));
}

// GCC 12, once it inlines Asio's coroutine-frame operator new into this coroutine, takes the
// frame's release for a mismatched deallocation and warns; Asio's frame operators new and
// delete are a matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Envelope> run_envelope(RouteKind route, const http::RouteParams& params, const std::string& body,
                                              OpenStores& stores) {
  Envelope envelope;
  envelope.body = read_request_body(route, body);
  envelope.player_id = params.at("player_id");
  envelope.npc_id = params.at("npc_id");
  if (route == RouteKind::chat) console_write("Received message: " + envelope.body.message + "\n");
  envelope.memory_key = make_memory_key(envelope.player_id, envelope.npc_id);
  PairIds pair{envelope.player_id, envelope.npc_id};
  envelope.store = stores.acquire_if_open(envelope.memory_key, pair);
  if (!envelope.store) {
    // When the open stores are at their bound and all in use, or the open lacked descriptors or
    // memory even after the budget's releasers ran, it is tried again as leases go, a while
    // later each time, without holding a thread meanwhile: the one place a request waits for
    // room. A store beyond the bound would take descriptors that connections and model calls
    // need.
    auto backoff = std::chrono::milliseconds(5);
    for (const auto deadline = std::chrono::steady_clock::now() + kWaitForRoom;;) {
      auto open = [&stores, key = envelope.memory_key, pair] {
        return stores.acquire(key, pair, OpenStores::WhenFull::refuse);
      };
      try {
        envelope.store = co_await run_on_pool(std::move(open));
        break;
      } catch (const StoresAllInUse&) {
        if (std::chrono::steady_clock::now() + backoff > deadline) throw;
      } catch (const OutOfDescriptors&) {
        if (std::chrono::steady_clock::now() + backoff > deadline) throw;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, backoff);
      co_await timer.async_wait(boost::asio::use_awaitable);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(200));
    }
  }
  if (route != RouteKind::save) {
    check_llm_source(envelope.body.interpreter_llm_source);
    check_llm_source(envelope.body.response_llm_source);
  }
  co_return envelope;
}
#pragma GCC diagnostic pop

http::RawReply erasure_refusal(const PairBeingErased& refused) {
  return http::error_reply(503, std::string(refused.what()) + "; try again");
}

}  // namespace npc
