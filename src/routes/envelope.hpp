#pragma once
// The request envelope: what every dialogue request passes before its operation begins.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/store/open_stores.hpp"
#include "clients/store/vector_store.hpp"
#include "http/route_table.hpp"
#include "text/json.hpp"

namespace npc {

enum class RouteKind { prompt, chat, save };

// A request refused by the envelope: the body, a member, the pair key or a source name.
class EnvelopeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The members of one dialogue request, read in the route's order.
struct RequestBody {
  Json system_reaction_prompt;  // prompt, chat: any JSON value, carried as it came
  Json scene_context;           // prompt, chat: likewise
  std::string speaker;
  std::string message;
  std::string responder;  // chat only
  bool save = true;       // prompt, chat: the `save` member by JSON truth; save always stores
  Json interpreter_llm_source;
  Json response_llm_source;
};

// The deepest nesting a request body may have; real bodies are a few levels deep.
inline constexpr int MAX_BODY_DEPTH = 64;

// Parses `body` and reads the members of `route` in order. Throws EnvelopeError when the body
// is not a JSON object (or nests deeper than MAX_BODY_DEPTH), a member is missing, `speaker`,
// `message` or `responder` is not a string, or `metadata` is not an object holding both source
// members. Writes nothing and creates nothing.
RequestBody read_request_body(RouteKind route, const std::string& body);

// JSON truth: false, null, zero, "", [] and {} are false; everything else is true.
bool json_truth(const Json& value);

// The longest key, in bytes: the longest file name Linux's and Windows' file systems take
// (255; on Windows that counts UTF-16 units, which a key of 255 bytes never exceeds).
inline constexpr std::size_t MAX_MEMORY_KEY_BYTES = 255;

// player_id + "_" + npc_id. Throws EnvelopeError when either holds a path separator, a NUL
// character or invalid UTF-8, or the key is longer than MAX_MEMORY_KEY_BYTES, so the key is
// always one directory name under the store root.
std::string make_memory_key(const std::string& player_id, const std::string& npc_id);

// What the envelope hands to an operation once its steps have passed.
struct Envelope {
  RequestBody body;
  std::string player_id;
  std::string npc_id;
  std::string memory_key;
  StoreLease store;  // the pair's store, held open (and safe from erasure) for the request
};

// Refuses a source that is not an LlmSource name: throws EnvelopeError with
// unsupported_source_message.
void check_llm_source(const Json& source);

// The envelope of one dialogue request: reads `body` for `route`, takes the ids from `params`,
// prints "Received message: " and the line for chat, forms the key, takes a lease of the pair's
// store from `stores` (recording the pair's ids in it) and, for prompt and chat, checks the two
// source names, in that order. A store that is open is leased at once; one that is not opens
// on the worker pool, awaited, so that loading its file holds up no other pair's request. While
// the open stores are at their bound and all in use (StoresAllInUse), or the process is out of
// descriptors (OutOfDescriptors), the request waits for room, without holding a thread, for up
// to some 30 s.
// Throws EnvelopeError for a refused request; a store that cannot be opened throws what the
// registry throws, and a pair under erasure PairBeingErased.
boost::asio::awaitable<Envelope> run_envelope(RouteKind route, const http::RouteParams& params, const std::string& body,
                                              OpenStores& stores);

// The 503 answer to a request for a pair under erasure, refused before anything was read or
// written: {"error": "<reason>; try again"}, since a retry after the erasure starts afresh.
http::RawReply erasure_refusal(const PairBeingErased& refused);

}  // namespace npc
