/*
 * Fetches a text from the service over a blocking connection and picks single values out of it. A
 * failed fetch yields an empty text, in which no series is found, so callers see -1 instead of an
 * exception.
 */
#include "service_metrics.hpp"

#include <exception>
#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "service_harness.hpp"

namespace npc::load {

std::string get_text(const std::string& target) {
  namespace http = boost::beast::http;
  try {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address(SERVICE_ADDRESS), SERVICE_PORT});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, std::string(SERVICE_ADDRESS) + ":" + std::to_string(SERVICE_PORT));
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response.body();
  } catch (const std::exception&) {
    return {};
  }
}

double metric(const std::string& text, const std::string& name) {
  // The line start before the name and the space after it keep longer names and labelled series
  // from matching. The name enters the pattern unescaped.
  const std::regex line("(^|\n)" + name + " ([0-9.e+]+)\n");
  std::smatch match;
  return std::regex_search(text, match, line) ? std::stod(match[2]) : -1;
}

}  // namespace npc::load
