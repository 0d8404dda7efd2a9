// Fuzz target: the input picks a route that reads its pair's ids from the path or its own query
// string (listing, memories, turns, one turn, erasure of a pair or a player) and gives the ids
// and the query string: the fields are split at '\n' (route, player id, npc id, query); the
// first byte of the route field picks the route. Bytes that cannot stand in a request target
// (controls, space, '/', '?', '#', non-ASCII) are sent percent-encoded, every other byte as it
// is, so ids and queries hold "..", "%", "%00" and stray '&' and '='.
//
// Checks, per input: the answer has a status the routes give for a refused or a served request
// (a 5xx is a finding), a JSON body when declared as JSON; the pair "keep_me", which the input
// can only name by its exact ids, keeps its memory through every erasure; nothing but pair
// directories appears under the working directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_service.hpp"
#include "one_connection.hpp"
#include "routes/npc_chat.hpp"

namespace {

using npc::Json;

std::vector<std::string_view> fields_of(std::string_view input) {
  std::vector<std::string_view> fields;
  while (fields.size() < 3) {
    const std::size_t end = input.find('\n');
    fields.push_back(input.substr(0, end));
    if (end == std::string_view::npos) {
      input = {};
      break;
    }
    input.remove_prefix(end + 1);
  }
  fields.push_back(input);  // the query: the rest, newlines and all
  fields.resize(4);
  return fields;
}

std::string target_text(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void seed_pairs() {
  for (const char* key : {"keep_me", "alice_mara"}) {
    npc::StoreLease store = npc::NPCChatRouter::get_vector_store(key);
    store->record_pair(npc::PairIds{std::string(key).substr(0, std::string(key).find('_')),
                                    std::string(key).substr(std::string(key).find('_') + 1)});
    store->add_embedded(npc::MemoryDoc{"a line to keep", Json{{"speaker", "player"}}}, std::vector<float>(64, 0.125f));
  }
}

bool allowed_status(unsigned status) {
  switch (status) {
    case 200: case 400: case 404: case 405: case 409: case 413: case 414: case 431: case 503:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npc::fuzz::service();
  seed_pairs();
  const std::vector<std::string_view> fields = fields_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const unsigned char pick = fields[0].empty() ? 0 : static_cast<unsigned char>(fields[0][0]);
  const std::string player = target_text(fields[1]);
  const std::string npc_id = target_text(fields[2]);
  const std::string query = target_text(fields[3]);
  std::string method = "GET";
  std::string path;
  switch (pick % 8) {
    case 0: path = "/api/pairs"; break;
    case 1: path = "/api/pairs/" + player + "/" + npc_id + "/memories"; break;
    case 2: path = "/api/pairs/" + player + "/" + npc_id + "/turns"; break;
    case 3: path = "/api/pairs/" + player + "/" + npc_id + "/turns/" + npc_id; break;
    case 4: path = "/api/pair/memories"; break;
    case 5: path = "/api/pair/turns"; break;
    case 6: method = "DELETE"; path = "/api/pairs/" + player + "/" + npc_id; break;
    case 7: method = "DELETE"; path = "/api/players/" + player; break;
  }
  const std::string target = path + "?" + query;
  const std::string received =
      npc::fuzz::exchange(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const unsigned status = npc::fuzz::status_of(received);
  if (!allowed_status(status))
    npc::fuzz::fail(method + " " + target + " answered " + std::to_string(status) + ": " + received.substr(0, 2000));
  if (received.find("\r\nContent-Type: application/json") != std::string::npos &&
      Json::parse(npc::fuzz::body_of(received), nullptr, /*allow_exceptions=*/false).is_discarded())
    npc::fuzz::fail("an answer declared as JSON is not JSON: " + received.substr(0, 2000));
  const bool named_keep = (pick % 8 == 6 && fields[1] == "keep" && fields[2] == "me") || (pick % 8 == 7 && fields[1] == "keep");
  if (!named_keep && npc::NPCChatRouter::get_vector_store("keep_me")->size() != 1)
    npc::fuzz::fail(method + " " + target + " erased or changed a pair it did not name");
  npc::fuzz::check_tree();
  npc::fuzz::reset_service();
  return 0;
}
