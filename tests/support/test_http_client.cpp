#include "test_http_client.hpp"

#include <functional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace npc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

TestReply send_request(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(std::chrono::seconds(60));

  bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // set() replaces an earlier field of the same name, so a caller's Host wins over the one above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  request.prepare_payload();
  bhttp::write(stream, request);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(request.method() == bhttp::verb::head);  // an answer to HEAD has headers only
  bhttp::read(stream, buffer, parser);
  const auto& response = parser.get();

  TestReply reply;
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lower-cased before being used as keys; when a field is repeated, the last value
    // stays.
    reply.headers[name] = std::string(field.value());
  }
  reply.body = response.body();
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return reply;
}

std::string exchange_raw(unsigned short port, const std::string& bytes, std::chrono::milliseconds wait,
                         bool* closed_by_server) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code ec;
  // A write error is left unread: the server may close early, and what it sent before that is
  // still collected.
  asio::write(socket, asio::buffer(bytes), ec);

  // Reads until the server closes; run_for bounds the whole exchange.
  std::string received;
  bool closed = false;
  char chunk[4096];
  // Each completed read starts the next, so a read is pending until one fails. The handlers refer
  // to these locals, which is sound because they run only inside run_for below. Any read error, a
  // reset as well as an orderly end, counts as closed and leaves run_for without work, so it
  // returns before the wait is over.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const beast::error_code& read_ec, std::size_t n) {
      received.append(chunk, n);
      if (read_ec) {
        closed = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  ioc.run_for(wait);
  if (closed_by_server) *closed_by_server = closed;
  return received;
}

}  // namespace npc::testing
