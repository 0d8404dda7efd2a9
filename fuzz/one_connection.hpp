#pragma once
// One client connection to a fresh server on the real route table, for the fuzz targets that
// build their own requests: the client writes its bytes, reads the answer until the server
// closes or `keep` bytes have come, then resets the connection, and the server stops.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace npc::fuzz {

// Sends `request` and returns what came back before the server closed the connection, or
// its first `keep` bytes when the client leaves after those. Runs until the server and every
// request it started (a streamed turn whose client left goes on) have finished.
std::string exchange(std::string_view request, std::size_t keep = std::numeric_limits<std::size_t>::max());

// The status of the first response in `received`; 0 when it holds no whole status line.
unsigned status_of(std::string_view received);

// The body of the first response in `received` (after the blank line), "" without one.
std::string_view body_of(std::string_view received);

}  // namespace npc::fuzz
