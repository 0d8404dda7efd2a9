#include "http/server.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>

#include "log/log.hpp"
#include "log/repeat_throttle.hpp"
#include "metrics/metrics.hpp"
#include "text/json_text.hpp"

namespace npc::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct Server::Connection {
  beast::tcp_stream* stream = nullptr;
  bool busy = false;  // a request is being read past its header, handled or answered
  // While a handler runs: wakes the session when the stop grace is over, so that it answers 503.
  asio::steady_timer* handler_wait = nullptr;
  // While a streamed answer is written: abandoned when the stop grace is over.
  AnswerStream* answer_stream = nullptr;
};

// One request being handled, shared by the session and the coroutine that dispatches it: the
// session may answer and go before the handler ends (at the end of the stop grace), so the
// request and the answer live here, not in either coroutine's frame.
struct Server::Exchange {
  explicit Exchange(asio::io_context& ioc, Request request) : request(std::move(request)), done(ioc) {
    done.expires_at(asio::steady_timer::time_point::max());
  }
  Request request;
  std::optional<Dispatched> answer;
  asio::steady_timer done;  // cancelled when `answer` is set
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Response json_response(unsigned version, bhttp::status status, std::string body) {
  Response response{status, version};
  response.set(bhttp::field::content_type, "application/json");
  response.set(bhttp::field::server, "npc-recall");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response error_response(unsigned version, bhttp::status status, std::string_view detail) {
  return json_response(version, status, Json{{"error", detail}}.dump());
}

// An answer to HEAD keeps the headers of the full answer, Content-Length included, but carries
// no body: the client reads none, and would take the body's bytes for the next answer.
void drop_body_for_head(Response& response, bhttp::verb method) {
  if (method == bhttp::verb::head) response.body().clear();
}

// Logs the access line of `refusal` (no route was matched) and writes it as the connection's
// last answer (no body for HEAD), bounded by `timeout`.
asio::awaitable<void> write_refusal(beast::tcp_stream& stream, Response refusal, bhttp::verb method,
                                    std::chrono::milliseconds timeout) {
  refusal.keep_alive(false);
  drop_body_for_head(refusal, method);
  metrics::registry().add(metrics::REQUESTS, {{"route", "-"}, {"status", std::to_string(refusal.result_int())}});
  logger()->info("{} - {} refused", method == bhttp::verb::unknown ? "-" : std::string(bhttp::to_string(method)),
                 refusal.result_int());
  stream.expires_after(timeout);
  co_await bhttp::async_write(stream, refusal, use_tuple);
}

// A parse error of the request itself, as opposed to the peer closing or timing out.
bool is_malformed(const beast::error_code& ec) {
  static const auto& http_category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == http_category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// True when `host` (a Host header value) names the loopback interface: 127.0.0.1, localhost or
// [::1], each with an optional port.
bool is_loopback_host(std::string_view host) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!beast::iequals(host.substr(0, name.size()), name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// Game clients and command-line tools send no Origin and address the service by the loopback
// address. A browser always sends Host, and sends Origin on cross-origin requests: refusing a
// foreign Origin stops pages from writing memories or spending API credits, and refusing a
// foreign Host stops DNS rebinding.
bool from_this_machine(const bhttp::fields& head, unsigned short port) {
  if (auto host = head.find(bhttp::field::host); host != head.end() && !is_loopback_host(host->value())) return false;
  if (auto origin = head.find(bhttp::field::origin); origin != head.end()) {
    const std::string port_text = std::to_string(port);
    const std::string_view value = origin->value();
    return value == "http://127.0.0.1:" + port_text || value == "http://localhost:" + port_text;
  }
  return true;
}

// The 413 answer's reason for a body over `limit` bytes: "request body larger than 1 MiB", and
// likewise in KiB, or else in bytes, the largest unit that states the limit exactly.
std::string body_too_large_detail(std::size_t limit) {
  constexpr std::size_t KiB = 1024;
  constexpr std::size_t MiB = 1024 * KiB;
  std::string size;
  if (limit != 0 && limit % MiB == 0)
    size = std::to_string(limit / MiB) + " MiB";
  else if (limit != 0 && limit % KiB == 0)
    size = std::to_string(limit / KiB) + " KiB";
  else
    size = std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
  return "request body larger than " + size;
}

// The answer of a RawReply: its status, Content-Type and body as given.
Response raw_response(unsigned version, RawReply reply) {
  Response response{static_cast<bhttp::status>(reply.status), version};
  response.set(bhttp::field::content_type, reply.content_type);
  response.set(bhttp::field::server, "npc-recall");
  // The body is sent under its declared type only: a browser never guesses another.
  response.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = std::move(reply.body);
  response.prepare_payload();
  return response;
}

// Log lines carry text that came from clients: keep each on one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

Server::Server(asio::io_context& ioc, const tcp::endpoint& endpoint, const RouteTable& routes, ServerOptions options)
    : ioc_(ioc),
      acceptor_(ioc),
      routes_(routes),
      options_(options),
      body_too_large_(body_too_large_detail(options.body_limit)),
      connections_(std::make_shared<std::set<std::shared_ptr<Connection>>>()),
      stop_timer_(ioc) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  bound_ = acceptor_.local_endpoint();
}

Server::~Server() = default;

tcp::endpoint Server::local_endpoint() const { return bound_; }

void Server::start() {
  asio::co_spawn(ioc_, listen(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
}

asio::awaitable<void> Server::listen() {
  asio::steady_timer backoff(ioc_);
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (stopping_) co_return;
    if (ec) {
      // Out of descriptors or a transient failure: pause instead of spinning.
      logger()->warn("accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(ioc_, session(std::move(socket)), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        logger()->error("connection ended by an error: {}", one_line(e.what()));
      }
    });
  }
}

asio::awaitable<void> Server::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto connection = std::make_shared<Connection>();
  connection->stream = &stream;
  connections_->insert(connection);
  struct Unregister {
    std::shared_ptr<std::set<std::shared_ptr<Connection>>> connections;
    std::shared_ptr<Connection> connection;
    ~Unregister() { connections->erase(connection); }
  } unregister{connections_, connection};

  while (!stopping_) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.header_limit));
    // Until the route is known, the limit of the largest route lets its Content-Length pass.
    parser.body_limit(std::max(options_.body_limit, routes_.largest_body_limit().value_or(0)));

    stream.expires_after(options_.read_timeout);
    auto [header_ec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (header_ec) {
      // A closed or timed-out connection ends quietly; a malformed request gets an answer.
      std::optional<Response> refusal;
      if (header_ec == bhttp::error::header_limit)
        refusal = error_response(11, bhttp::status::request_header_fields_too_large, "request header too large");
      else if (header_ec == bhttp::error::body_limit)  // a Content-Length over the limit
        refusal = error_response(11, bhttp::status::payload_too_large, body_too_large(large_route(parser.get())));
      else if (is_malformed(header_ec))
        refusal = error_response(11, bhttp::status::bad_request, "malformed request");
      if (refusal) co_await write_refusal(stream, std::move(*refusal), bhttp::verb::unknown, options_.write_timeout);
      break;
    }
    connection->busy = true;
    const auto& head = parser.get();
    const unsigned version = head.version();

    if (!from_this_machine(head, local_endpoint().port())) {
      // Before the body is read: a web page's request never reaches a handler.
      Response refusal = error_response(version, bhttp::status::forbidden, "requests from web pages are not accepted");
      co_await write_refusal(stream, std::move(refusal), head.method(), options_.write_timeout);
      break;
    }
    // A route of large bodies has its own limit, and its time-outs bound each piece.
    const RouteTable::Route* large = large_route(head);
    const std::size_t limit = body_limit(large);
    parser.body_limit(limit);
    if (auto length = parser.content_length(); length && *length > limit) {
      Response refusal = error_response(version, bhttp::status::payload_too_large, body_too_large(large));
      co_await write_refusal(stream, std::move(refusal), head.method(), options_.write_timeout);
      break;
    }
    if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
      auto [ec, n] = co_await bhttp::async_write(stream, proceed, use_tuple);
      if (ec) break;
    }

    beast::error_code body_ec;
    std::optional<std::string> stated_body;  // a large route's body of a stated length
    if (!large) {
      auto [ec, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      body_ec = ec;
    } else if (auto length = parser.content_length(); length && !parser.chunked()) {
      // Read straight into the body, as much as the socket holds at a time: the parser reads
      // 64 KiB a time, several times slower over a body of hundreds of MB.
      stated_body.emplace(*length, '\0');
      std::size_t got = asio::buffer_copy(asio::buffer(*stated_body), buffer.data());
      buffer.consume(got);
      while (!body_ec && got < stated_body->size()) {
        stream.expires_after(options_.read_timeout);
        auto [ec, piece] =
            co_await stream.async_read_some(asio::buffer(stated_body->data() + got, stated_body->size() - got), use_tuple);
        got += piece;
        body_ec = ec;
      }
    } else {
      while (!body_ec && !parser.is_done()) {
        stream.expires_after(options_.read_timeout);
        auto [ec, piece] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
        body_ec = ec;
      }
    }
    if (body_ec) {
      std::optional<Response> refusal;
      if (body_ec == bhttp::error::body_limit)
        refusal = error_response(version, bhttp::status::payload_too_large, body_too_large(large));
      else if (is_malformed(body_ec))
        refusal = error_response(version, bhttp::status::bad_request, "malformed request");
      if (refusal) co_await write_refusal(stream, std::move(*refusal), head.method(), options_.write_timeout);
      break;
    }

    const auto started = std::chrono::steady_clock::now();
    auto exchange = std::make_shared<Exchange>(ioc_, parser.release());
    if (stated_body) exchange->request.body() = std::move(*stated_body);
    stream.expires_never();  // the handler may wait on models for a long time
    auto match = routes_.match(exchange->request.method(), exchange->request.target());
    const bool found = match.outcome == RouteTable::Outcome::found;
    if (found && match.route->stream_handler) {
      const bool keep_alive = co_await serve_stream(stream, *connection, exchange, std::move(match), started);
      connection->busy = false;
      if (!keep_alive) break;
      continue;
    }
    asio::co_spawn(ioc_, [this, exchange]() -> asio::awaitable<void> {
      exchange->answer = co_await dispatch(exchange->request);
      exchange->done.cancel();
    }, asio::detached);
    connection->handler_wait = &exchange->done;
    while (!exchange->answer && !grace_over_) co_await exchange->done.async_wait(use_tuple);
    connection->handler_wait = nullptr;
    // At the end of the stop grace a request still being handled gets 503; its handler runs on
    // to its end unseen. Its access line names its route and parameters all the same.
    Dispatched dispatched = exchange->answer
                                ? std::move(*exchange->answer)
                                : Dispatched{error_response(version, bhttp::status::service_unavailable,
                                                            "the service is stopping"),
                                             found ? match.route->pattern : std::string(),
                                             found ? routes_.failure_context(match.params) : std::string()};
    Response& response = dispatched.response;
    const Request& request = exchange->request;
    response.keep_alive(request.keep_alive() && !stopping_);
    drop_body_for_head(response, request.method());
    log_access(request.method_string(), dispatched, response.result_int(), started);
    beast::error_code write_ec;
    if (!large) {
      stream.expires_after(options_.write_timeout);
      auto [ec, written] = co_await bhttp::async_write(stream, response, use_tuple);
      write_ec = ec;
    } else {
      bhttp::response_serializer<bhttp::string_body> serializer{response};
      while (!write_ec && !serializer.is_done()) {
        stream.expires_after(options_.write_timeout);
        auto [ec, piece] = co_await bhttp::async_write_some(stream, serializer, use_tuple);
        write_ec = ec;
      }
    }
    connection->busy = false;
    if (write_ec || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

std::size_t Server::body_limit(const RouteTable::Route* large) const {
  return large && large->large_body_limit ? *large->large_body_limit : options_.body_limit;
}

std::string Server::body_too_large(const RouteTable::Route* large) const {
  const std::size_t limit = body_limit(large);
  return limit == options_.body_limit ? body_too_large_ : body_too_large_detail(limit);
}

const RouteTable::Route* Server::large_route(const RequestHeader& head) const {
  if (!routes_.has_large_routes()) return nullptr;  // no second match for other tables
  const auto match = routes_.match(head.method(), head.target());
  if (match.outcome != RouteTable::Outcome::found || !match.route->large) return nullptr;
  return match.route;
}

asio::awaitable<Server::Dispatched> Server::dispatch(const Request& request) {
  const unsigned version = request.version();
  auto match = routes_.match(request.method(), request.target());
  switch (match.outcome) {
    case RouteTable::Outcome::bad_target:
      co_return Dispatched{error_response(version, bhttp::status::bad_request, "request target is not a path"), {}, {}};
    case RouteTable::Outcome::not_found:
      co_return Dispatched{error_response(version, bhttp::status::not_found, "not found"), {}, {}};
    case RouteTable::Outcome::method_not_allowed: {
      auto response = error_response(version, bhttp::status::method_not_allowed, "method not allowed");
      std::string allow;
      for (bhttp::verb method : match.allowed)
        allow += (allow.empty() ? "" : ", ") + std::string(bhttp::to_string(method));
      response.set(bhttp::field::allow, allow);
      co_return Dispatched{std::move(response), {}, {}};
    }
    case RouteTable::Outcome::found:
      break;
  }

  Dispatched dispatched{{}, match.route->pattern, routes_.failure_context(match.params)};
  std::string failure;
  try {
    if (match.route->raw_handler) {
      dispatched.response = raw_response(version, co_await match.route->raw_handler(match.params, request));
      co_return dispatched;
    }
    Json body = co_await match.route->handler(match.params, request);
    dispatched.response = json_response(version, bhttp::status::ok, write_json(body));
    co_return dispatched;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  log_request_failure(request.method_string(), match.route->pattern, dispatched.context, failure);
  dispatched.response = error_response(version, bhttp::status::internal_server_error, "Internal Server Error");
  dispatched.response.set(ERROR_REASON_HEADER, error_reason_value(failure));
  co_return dispatched;
}

asio::awaitable<void> Server::run_stream_handler(StreamHandler handler, RouteParams params,
                                                 std::shared_ptr<Exchange> exchange, std::shared_ptr<AnswerStream> answer,
                                                 std::string pattern, std::string context) {
  std::optional<std::string> failure;
  try {
    co_await handler(params, exchange->request, *answer);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure) {
    log_request_failure(exchange->request.method_string(), pattern, context, *failure);
    if (!answer->answered()) {
      RawReply refusal = error_reply(500, "Internal Server Error");
      refusal.headers.emplace_back(ERROR_REASON_HEADER, error_reason_value(*failure));
      co_await answer->refuse(std::move(refusal));
    }
  }
  co_await answer->finish();
}

asio::awaitable<bool> Server::serve_stream(beast::tcp_stream& stream, Connection& connection,
                                           std::shared_ptr<Exchange> exchange, RouteTable::Match match,
                                           std::chrono::steady_clock::time_point started) {
  const Request& request = exchange->request;
  const unsigned version = request.version();
  auto answer = std::make_shared<AnswerStream>();
  Dispatched dispatched{{}, match.route->pattern, routes_.failure_context(match.params)};
  asio::co_spawn(ioc_,
                 run_stream_handler(match.route->stream_handler, std::move(match.params), exchange, answer,
                                    dispatched.pattern, dispatched.context),
                 asio::detached);

  connection.answer_stream = answer.get();
  struct Release {
    Connection& connection;
    std::shared_ptr<AnswerStream> answer;
    ~Release() {
      connection.answer_stream = nullptr;
      answer->abandon();  // the handler's later sends, if any, complete at once
    }
  } release{connection, answer};

  std::optional<AnswerStream::Part> first = co_await answer->next();
  RawReply* refusal = first ? std::get_if<RawReply>(&*first) : nullptr;
  AnswerStream::Open* opened = first ? std::get_if<AnswerStream::Open>(&*first) : nullptr;
  if (opened == nullptr) {
    // A refusal, or no answer before the stop grace ended.
    Response& response = dispatched.response;
    response = refusal != nullptr ? raw_response(version, std::move(*refusal))
                                  : error_response(version, bhttp::status::service_unavailable, "the service is stopping");
    response.keep_alive(request.keep_alive() && !stopping_);
    log_access(request.method_string(), dispatched, response.result_int(), started);
    stream.expires_after(options_.write_timeout);
    auto [ec, written] = co_await bhttp::async_write(stream, response, use_tuple);
    co_return !ec && response.keep_alive();
  }

  // Chunked for HTTP/1.1; an HTTP/1.0 client reads the body to the connection's end.
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> head{bhttp::status::ok, version};
  head.set(bhttp::field::content_type, opened->content_type);
  head.set(bhttp::field::server, "npc-recall");
  head.set(bhttp::field::cache_control, "no-cache");
  head.set("X-Content-Type-Options", "nosniff");
  head.keep_alive(chunked && request.keep_alive() && !stopping_);
  head.chunked(chunked);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  stream.expires_after(options_.write_timeout);
  bool written = !std::get<0>(co_await bhttp::async_write_header(stream, serializer, use_tuple));
  bool complete = false;
  while (written) {
    std::optional<AnswerStream::Part> part = co_await answer->next();
    if (!part) {
      // Abandoned at the end of the stop grace: cut off, with the ending its handler named
      // when it named one, else without the last chunk.
      if (const std::string ending = answer->cut_off_ending(); !ending.empty()) {
        stream.expires_after(options_.write_timeout);
        if (chunked) {
          written = !std::get<0>(co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(ending)), use_tuple));
          if (written) co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple);
        } else {
          co_await asio::async_write(stream, asio::buffer(ending), use_tuple);
        }
      }
      break;
    }
    if (std::holds_alternative<AnswerStream::Finish>(*part)) {
      if (chunked) {
        stream.expires_after(options_.write_timeout);
        written = !std::get<0>(co_await asio::async_write(stream, bhttp::make_chunk_last(), use_tuple));
      }
      complete = written;
      break;
    }
    auto* bytes = std::get_if<AnswerStream::Bytes>(&*part);
    if (bytes == nullptr || bytes->data.empty()) continue;
    stream.expires_after(options_.write_timeout);
    if (chunked)
      written = !std::get<0>(co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(bytes->data)), use_tuple));
    else
      written = !std::get<0>(co_await asio::async_write(stream, asio::buffer(bytes->data), use_tuple));
  }
  log_access(request.method_string(), dispatched, 200, started);
  co_return complete && head.keep_alive();
}

void Server::log_access(std::string_view method, const Dispatched& dispatched, unsigned status,
                        std::chrono::steady_clock::time_point started) const {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const std::string& context = dispatched.context;
  const std::string route = dispatched.pattern.empty() ? "-" : dispatched.pattern;
  metrics::registry().add(metrics::REQUESTS, {{"route", route}, {"status", std::to_string(status)}});
  metrics::registry().observe(metrics::REQUEST_SECONDS, {{"route", route}}, ms / 1000.0);
  logger()->info("{} {} {} {:.1f} ms{}{}", std::string(method), dispatched.pattern.empty() ? "-" : dispatched.pattern,
                 status, ms, context.empty() ? "" : " ", one_line(context));
}

std::string error_reason_value(std::string_view failure) {
  constexpr std::size_t MOST = 512;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : failure) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '%') {
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
    if (out.size() >= MOST) break;
  }
  return out;
}

void log_request_failure(std::string_view method, std::string_view pattern, std::string_view context,
                         std::string_view failure) {
  // A failure reads "<what>: <cause>", its causes nested the same way: the last one is the
  // root, shared by every request a full disk or a down model fails, whatever the pair.
  static RepeatThrottle throttle;
  const std::size_t root_at = failure.rfind(": ");
  const std::string_view root = root_at == std::string_view::npos ? failure : failure.substr(root_at + 2);
  const std::optional<std::size_t> held_back =
      throttle.admit(std::string(method) + ' ' + std::string(pattern) + '\n' + std::string(root));
  if (!held_back) return;
  logger()->error("{} {} failed{}{}: {}{}", std::string(method), std::string(pattern), context.empty() ? "" : " for ",
                  one_line(context), one_line(failure),
                  *held_back == 0 ? std::string()
                                  : " (and " + std::to_string(*held_back) + " more of this route with this cause since the last such line)");
}

void Server::stop(std::function<void()> done) {
  if (stopping_) return;
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& connection : *connections_)
    if (!connection->busy) connection->stream->cancel();
  wait_for_sessions(std::chrono::steady_clock::now() + options_.stop_grace, std::move(done));
}

void Server::wait_for_sessions(std::chrono::steady_clock::time_point deadline, std::function<void()> done) {
  if (connections_->empty()) {
    done();
    return;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    if (grace_over_) {
      done();  // the 503 answers had their time to be written
      return;
    }
    // The grace is over: every request still being handled is answered 503 now, and the
    // sessions get at most one write time-out to send those answers.
    grace_over_ = true;
    for (const auto& connection : *connections_) {
      if (connection->handler_wait != nullptr) connection->handler_wait->cancel();
      if (connection->answer_stream != nullptr) connection->answer_stream->abandon();
    }
    deadline = std::chrono::steady_clock::now() + options_.write_timeout;
  }
  // Connections that went idle since the last look are closed too.
  for (const auto& connection : *connections_)
    if (!connection->busy) connection->stream->cancel();
  stop_timer_.expires_after(std::chrono::milliseconds(20));
  stop_timer_.async_wait([this, deadline, done = std::move(done)](const beast::error_code&) mutable {
    wait_for_sessions(deadline, std::move(done));
  });
}

}  // namespace npc::http
