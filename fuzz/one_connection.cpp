/*
 * Runs a server and its client on one local io_context, so a whole exchange happens inside a
 * single run() call. The client coroutine fills the caller's string and stops the server last,
 * which lets run() come to its end. Two readers pick the status and body out of such a string.
 */
#include "one_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_service.hpp"
#include "http/server.hpp"
#include "routes/npc_chat.hpp"

namespace npc::fuzz {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Errors come back as values, so a failed write or read ends the loop below instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> client(http::Server& server, std::string_view request, std::size_t keep, std::string& received) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(server.local_endpoint(), use_tuple);
  if (ec) fail("cannot connect to the service: " + ec.message());
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request.data(), request.size()), use_tuple);
  char chunk[16 * 1024];
  while (!write_ec && received.size() < keep) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    received.append(chunk, n);
    if (read_ec) break;
  }
  // The last read may overshoot: with keep 20 and 100 bytes arriving at once, 80 are dropped.
  if (received.size() > keep) received.resize(keep);
  // A reset instead of a closing handshake, at whatever point the client left.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  server.stop([] {});
}

}  // namespace

std::string exchange(std::string_view request, std::size_t keep) {
  std::string received;
  asio::io_context ioc;
  // Port 0 takes any free port; the client asks the server which one it got.
  http::Server server(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), NPCChatRouter::router);
  server.start();
  // The coroutine refers to these locals, which outlive it because run() is called in this scope.
  asio::co_spawn(ioc, client(server, request, keep, received), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  ioc.run();
  return received;
}

unsigned status_of(std::string_view received) {
  // The prefix is 9 characters and the code 3 digits, hence 12.
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
  unsigned status = 0;
  for (char c : received.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  return status;
}

// The view points into the bytes of `received`, which must outlive it.
std::string_view body_of(std::string_view received) {
  const std::size_t at = received.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string_view() : received.substr(at + 4);
}

}  // namespace npc::fuzz
