// A request whose head has arrived when the server stops: its session goes on to answer it
// (or to find its client gone) rather than end by an error because the listening socket is
// closed.
#include "http/server.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace npc::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sends one whole request, then stops the server at once; reads what comes back unless the
// client `leaves` first (a reset).
asio::awaitable<void> client_then_stop(Server& server, bool leaves, std::string& received) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server.local_endpoint(), use_tuple);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (leaves) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
  server.stop([] {});
  char chunk[4096];
  while (!leaves) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    received.append(chunk, n);
    if (ec) break;
  }
}

TEST(ServerStopTest, ARequestThatArrivedBeforeTheStopEndsWithoutAnError) {
  for (const bool leaves : {true, false}) {
    SCOPED_TRACE(leaves ? "the client leaves" : "the client waits for the answer");
    RouteTable routes;
    routes.add_raw(bhttp::verb::get, "/ping", [](const RouteParams&, const Request&) -> asio::awaitable<RawReply> {
      co_return RawReply{200, "text/plain", "pong"};
    });
    asio::io_context ioc;
    Server server(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), routes);
    const unsigned short port = server.local_endpoint().port();
    server.start();
    std::string received;
    ::testing::internal::CaptureStderr();
    asio::co_spawn(ioc, client_then_stop(server, leaves, received), asio::detached);
    ioc.run();
    logger()->flush();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("connection ended by an error"))) << log;
    EXPECT_EQ(server.local_endpoint().port(), port) << "the bound port, also once stopped";
    if (!leaves) {
      EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 ")) << "the request is answered";
    }
  }
}

}  // namespace
}  // namespace npc::http
