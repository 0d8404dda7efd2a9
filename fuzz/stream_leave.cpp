// Fuzz target: the input is a body for POST /chat/{player_id}/{npc_id}/stream, after two bytes
// that say how many bytes of the answer the client reads before it goes away (a reset): at
// once, in the head, in any event of the stream, or never. The fake model server streams the
// reply in pieces.
//
// Checks, per input: nothing crashes, hangs or trips a sanitizer while the turn goes on
// without its client; what the client read is an HTTP answer with a known status; nothing but
// the pair directory appears under the working directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_service.hpp"
#include "one_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npc::fuzz::service();
  if (size < 2) return 0;
  // 0xFFFF: the client reads the whole answer.
  const std::size_t keep = data[0] == 0xFF && data[1] == 0xFF ? std::string::npos : (std::size_t{data[0]} << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string request = "POST /chat/player/npc/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  const std::string received = npc::fuzz::exchange(request, keep);
  if (received.size() >= 12) {
    const unsigned status = npc::fuzz::status_of(received);
    if (status != 200 && status != 400 && status != 413 && status != 500)
      npc::fuzz::fail("the stream answered " + std::to_string(status) + ": " + received.substr(0, 2000));
  }
  npc::fuzz::check_tree();
  npc::fuzz::reset_service();
  return 0;
}
