#pragma once
// Serving: the HTTP application on its address until a stop request (SIGINT or SIGTERM; on
// Windows Ctrl+C, Ctrl+Break, the console's closing, log-off or shut-down).
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace npc {

// The only interface the service listens on, and its port unless NPC_RECALL_PORT names another.
inline constexpr const char* SERVICE_HOST = "127.0.0.1";
inline constexpr unsigned short SERVICE_PORT = 7777;

// Raises the soft limit on open descriptors to the hard limit, so that many pairs and
// connections fit. Failure is harmless and ignored. Nothing on Windows, which has no such limit.
void raise_descriptor_limit();

// What a start asks of serve() beyond the endpoint.
struct ServeHooks {
  // Called on the serving thread once the server accepts connections, with the port it listens
  // on (the one the system chose for port 0), before the line "listening on" is logged and any
  // connection is served. An exception
  // from it ends serve() with that exception.
  std::function<void(unsigned short port)> on_listening{};
  // Also stop, as on SIGTERM, when standard input ends.
  bool stop_when_input_ends = false;
};

// Serves NPCChatRouter::router on `endpoint` on this thread until a stop request (or the end of
// standard input, when `hooks` ask), then stops cleanly: no new connections, requests in
// progress get the server's stop grace (5 s) and those still running then are answered 503.
// Returns the process exit status: 0 after a clean stop; throws boost::system::system_error when
// the address cannot be bound.
int serve(const boost::asio::ip::tcp::endpoint& endpoint, const ServeHooks& hooks = {});

}  // namespace npc
