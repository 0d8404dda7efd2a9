// Fuzz target: the input is the byte stream a client sends on one connection to the service,
// one or more HTTP requests, possibly malformed or cut short. A fresh server on the real route
// table answers it on an ephemeral loopback port, with the fake model server behind it.
//
// Checks, per input: nothing crashes or hangs; every answer is a well-formed HTTP response with
// a known status and a Content-Type, with no body after HEAD and a JSON body when it is declared
// as JSON; no more answers come than requests were sent; and nothing but pair directories
// appears under the working directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_service.hpp"
#include "http/server.hpp"
#include "routes/npc_chat.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr std::size_t kHeaderLimit = 16 * 1024;

// The methods of the requests at the start of `input`, read as the server reads them (same
// limits), up to the first request that is malformed or cut short; that one's method counts
// too when its header was whole, since the server answers it (a HEAD request without a body).
std::vector<bhttp::verb> request_methods(std::string_view input) {
  std::vector<bhttp::verb> methods;
  while (!input.empty()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    beast::error_code ec;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || used == 0) break;  // malformed, or cut short
    }
    if (parser.is_header_done()) methods.push_back(parser.get().method());
    if (!parser.is_done()) break;
  }
  return methods;
}

bool known_status(unsigned status) {
  switch (status) {
    case 100: case 200: case 400: case 403: case 404: case 405: case 413: case 431: case 500: case 502:
      return true;
    default:
      return false;
  }
}

// `bytes` with line breaks and other control bytes shown as escapes, cut after 2000 bytes.
std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 2000)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n\n";
    else if (c < 0x20 || c >= 0x7f) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  return out;
}

// Checks every response in `all`, pairing the final ones with `methods` in order.
void check_responses(std::string_view all, const std::vector<bhttp::verb>& methods) {
  std::string_view received = all;
  std::size_t finals = 0;
  while (!received.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    const bool head = finals < methods.size() && methods[finals] == bhttp::verb::head;
    if (head) parser.skip(true);
    beast::error_code ec;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(received.data(), received.size()), ec);
      received.remove_prefix(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (!ec && used == 0 && !parser.is_done()) {
        if (!received.empty()) ec = bhttp::error::need_more;
        else parser.put_eof(ec);  // a body that ends with the connection
        if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
      }
      if (ec) npc::fuzz::fail("the service sent a malformed or incomplete response (" + ec.message() + "):\n" + shown(all));
    }
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    if (!known_status(status)) npc::fuzz::fail("the service answered with status " + std::to_string(status));
    if (status == 100) continue;
    ++finals;
    if (finals > methods.size() + 1) npc::fuzz::fail("the service sent more answers than requests came");
    const std::string_view type = response[bhttp::field::content_type];
    if (type.empty()) npc::fuzz::fail("an answer has no Content-Type");
    if (head || !type.starts_with("application/json")) continue;  // the inspector's pages and files
    const npc::Json body = npc::Json::parse(response.body(), nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) npc::fuzz::fail("an answer declared as JSON is not JSON: " + response.body());
  }
}

asio::awaitable<void> send_all(tcp::socket& socket, std::string_view input) {
  co_await asio::async_write(socket, asio::buffer(input.data(), input.size()), use_tuple);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(tcp::socket& socket, std::string& received) {
  char chunk[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    received.append(chunk, n);
    if (ec) co_return;
  }
}

// One client connection: writes the input and reads the answers at the same time, so that
// neither side can stall the other on a full socket buffer; then stops the server.
asio::awaitable<void> client(npc::http::Server& server, std::string_view input, std::string& received) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(server.local_endpoint(), use_tuple);
  if (ec) npc::fuzz::fail("cannot connect to the service: " + ec.message());
  co_await (send_all(socket, input) && receive_all(socket, received));
  // A reset instead of a closing handshake: millions of connections leave no TIME_WAIT behind.
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  server.stop([] {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npc::fuzz::service();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string received;
  {
    asio::io_context ioc;
    npc::http::Server server(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), npc::NPCChatRouter::router);
    server.start();
    asio::co_spawn(ioc, client(server, input, received), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
    ioc.run();
  }
  check_responses(received, request_methods(input));
  npc::fuzz::check_tree();
  npc::fuzz::reset_service();
  return 0;
}
