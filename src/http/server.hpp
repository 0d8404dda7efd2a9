#pragma once
// Server: the HTTP/1.1 listener and its sessions, serving a RouteTable on one io_context thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/answer_stream.hpp"
#include "http/route_table.hpp"

namespace npc::http {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct ServerOptions {
  std::size_t body_limit = 1024 * 1024;           // larger bodies get 413
  std::size_t header_limit = 16 * 1024;           // larger headers get 431
  std::chrono::milliseconds read_timeout{15000};  // a whole request, and an idle keep-alive wait
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds stop_grace{5000};     // how long requests in progress may finish at stop
};

// The header of a 500 answer that says why the request failed, as its log line does. The body
// stays the generic one that callers rely on.
inline constexpr std::string_view ERROR_REASON_HEADER = "X-Error-Reason";

// `failure` as the value of ERROR_REASON_HEADER: control characters as spaces, '%' and bytes
// outside printable ASCII percent-encoded (a UTF-8 id reads back with a URL decoder), at most
// about 512 bytes.
std::string error_reason_value(std::string_view failure);

// Logs the error line of a failed request on the "log" logger:
// "<method> <pattern> failed for <context>: <failure>" (without " for <context>" when it is
// empty), each text kept on one line. Of the failures of one route with one root cause (the
// text after the failure's last ": "), one a second is logged; the next one logged says how
// many were held back. Thread-safe.
void log_request_failure(std::string_view method, std::string_view pattern, std::string_view context,
                         std::string_view failure);

// Accepts connections on one endpoint and answers each request from the route table. Not
// thread-safe: construct it and call every member on the thread that runs `ioc`.
//
// Every answer is JSON with Content-Type application/json, except the RawReply of a route added
// with RouteTable::add_raw, sent with its own status and Content-Type, and the answer of a route
// added with RouteTable::add_stream: its refusal as a RawReply, or a 200 whose body goes out in
// chunks as the handler sends them (read, like the rest, on this thread only). A streamed
// answer's chunk that cannot be written within `write_timeout` ends the connection; the handler
// runs on, its later sends going nowhere. At the end of the stop grace a stream still running
// is cut off: with the ending its handler named (AnswerStream::end_cut_off_with) and the last
// chunk, else without its last chunk. A handler's exception
// becomes 500 with a generic body, its message logged on the "log" logger with the route.
// Unknown paths get 404, known paths under another method 405 (Allow lists the path's methods),
// and a target that is not a path 400. Each request logs one access line on the "log" logger
// as its answer goes out: method, route pattern ("-" when none matched), status, time from the
// whole request read to the answer made, and the route table's description of the request's
// parameters (the pair key).
class Server {
 public:
  // Binds and listens on `endpoint` (port 0 picks a free one). Throws
  // boost::system::system_error when the address cannot be bound. `routes` must outlive the server.
  Server(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint, const RouteTable& routes,
         ServerOptions options = {});
  ~Server();

  // The endpoint the server is bound to (its port when it asked for port 0), also once stopped.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Starts accepting connections.
  void start();

  // Stops accepting, closes idle connections, gives requests in progress up to `stop_grace` to
  // finish, answers those still being handled then with 503 (their handlers run on, unseen),
  // waits at most `write_timeout` for those answers to go out, then calls `done` (on the
  // serving thread). Calling it twice has no further effect.
  void stop(std::function<void()> done);

 private:
  struct Connection;
  struct Exchange;
  // A handler's answer with what the access line names: the matched pattern (empty when none
  // matched) and the description of the route's parameters.
  struct Dispatched {
    Response response;
    std::string pattern;
    std::string context;
  };

  boost::asio::awaitable<void> listen();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Dispatched> dispatch(const Request& request);
  using RequestHeader = boost::beast::http::request_header<>;
  // The route of large bodies (RouteTable::add_large) that `head` is for; null for any other.
  const RouteTable::Route* large_route(const RequestHeader& head) const;
  // The body limit of a request for `large` (null: any other route), and its 413 reason.
  std::size_t body_limit(const RouteTable::Route* large) const;
  std::string body_too_large(const RouteTable::Route* large) const;
  // Runs the stream handler of `match` for the exchange's request and writes its answer as it
  // comes. Returns whether the connection may serve another request.
  // Runs `handler` to its end and finishes `answer`: a failure is logged, and answered 500 when
  // nothing was answered yet. Every value it needs is a parameter of its own.
  static boost::asio::awaitable<void> run_stream_handler(StreamHandler handler, RouteParams params,
                                                         std::shared_ptr<Exchange> exchange,
                                                         std::shared_ptr<AnswerStream> answer, std::string pattern,
                                                         std::string context);
  boost::asio::awaitable<bool> serve_stream(boost::beast::tcp_stream& stream, Connection& connection,
                                            std::shared_ptr<Exchange> exchange, RouteTable::Match match,
                                            std::chrono::steady_clock::time_point started);
  void log_access(std::string_view method, const Dispatched& dispatched, unsigned status,
                  std::chrono::steady_clock::time_point started) const;
  void wait_for_sessions(std::chrono::steady_clock::time_point deadline, std::function<void()> done);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint bound_;  // acceptor_'s, kept: a closed acceptor has none
  const RouteTable& routes_;
  ServerOptions options_;
  std::string body_too_large_;  // the 413 answer's reason, stating options_.body_limit
  bool stopping_ = false;
  bool grace_over_ = false;  // the stop grace has ended: requests still handled get 503
  // Shared with the sessions, which may be destroyed after the server along with the io_context.
  std::shared_ptr<std::set<std::shared_ptr<Connection>>> connections_;
  boost::asio::steady_timer stop_timer_;
};

}  // namespace npc::http
