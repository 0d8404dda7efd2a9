#pragma once
// RouteTable: maps a method and a request target to a handler, with "{name}" path parameters.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "text/json.hpp"

namespace npc::http {

class AnswerStream;

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The decoded path parameters of a matched route, in the order of the pattern.
class RouteParams {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Returns the value of `name`; throws std::out_of_range when the pattern has no such parameter.
  const std::string& at(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A route handler: gives the JSON object of a 200 answer, or throws to fail the request.
using Handler = std::function<boost::asio::awaitable<Json>(const RouteParams&, const Request&)>;

// An answer that a JSON handler cannot give: a body of another media type (a page, a script,
// a document served as stored), or a status other than 200. The server sends `body` as it is.
struct RawReply {
  unsigned status = 200;
  std::string content_type;  // e.g. "text/html; charset=utf-8"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};  // more header fields, in order
};

// A JSON answer: `body` dumped, with `status`.
RawReply json_reply(unsigned status, const Json& body);

// {"error": `reason`} with `status`: a route's answer to a request it refuses itself.
RawReply error_reply(unsigned status, std::string_view reason);

// A route handler that gives the whole answer, or throws to fail the request with 500.
using RawHandler = std::function<boost::asio::awaitable<RawReply>(const RouteParams&, const Request&)>;

// A route handler whose answer is streamed: it refuses or opens `answer` and sends its body
// through it (see AnswerStream), from any thread; `answer` outlives the handler. The server
// finishes the answer when the handler ends; a handler that throws before answering gets 500,
// as any handler does. Every parameter is a reference: GCC 12 mishandles by-value parameters
// of a coroutine called through std::function.
using StreamHandler = std::function<boost::asio::awaitable<void>(const RouteParams&, const Request&, AnswerStream& answer)>;

// The query parameter `name` of `request`'s target, percent-decoded ("+" reads as a space, as
// browsers send form text); nullopt when the target has none.
std::optional<std::string> query_parameter(const Request& request, std::string_view name);

// The routes a server answers. Filled at start-up, read-only while serving: safe to share
// between threads once filled.
class RouteTable {
 public:
  struct Route {
    boost::beast::http::verb method;
    std::string pattern;                 // e.g. "/chat/{player_id}/{npc_id}"
    std::vector<std::string> segments;   // the pattern split at '/'; none for "/"
    Handler handler;                     // set for a route added with add()
    RawHandler raw_handler;              // set for a route added with add_raw()
    StreamHandler stream_handler;        // set for a route added with add_stream()
    bool large = false;  // added with add_large()
    std::optional<std::size_t> large_body_limit{};  // its request body's limit, when not the server's
  };

  enum class Outcome { found, not_found, method_not_allowed, bad_target };
  struct Match {
    Outcome outcome = Outcome::not_found;
    const Route* route = nullptr;
    RouteParams params;
    // With method_not_allowed: the methods the path does answer, in the order of their routes.
    std::vector<boost::beast::http::verb> allowed;
  };

  // Adds a route. A pattern is "/" alone, or "/"-separated literal segments and "{name}"
  // parameters.
  void add(boost::beast::http::verb method, std::string pattern, Handler handler);

  // Adds a route whose handler gives the whole answer (see RawReply).
  void add_raw(boost::beast::http::verb method, std::string pattern, RawHandler handler);

  // Adds a route like add_raw() whose request or answer may be far larger than other routes'
  // (a player's file): its request body may hold up to `body_limit` bytes when given, whatever
  // the server's own limit, and the server's read and write time-outs bound each piece of its
  // bodies that arrives or goes out rather than the whole of them.
  void add_large(boost::beast::http::verb method, std::string pattern, RawHandler handler,
                 std::optional<std::size_t> body_limit = std::nullopt);

  // True when some route was added with add_large().
  bool has_large_routes() const { return has_large_routes_; }

  // The largest body limit given to add_large(); none when none was given.
  std::optional<std::size_t> largest_body_limit() const { return largest_body_limit_; }

  // Adds a route whose answer is streamed (see StreamHandler).
  void add_stream(boost::beast::http::verb method, std::string pattern, StreamHandler handler);

  // Matches `target` (origin form; the query is ignored). Each parameter matches one
  // non-empty path segment and is handed over percent-decoded. Of patterns that match one
  // path, the one with a literal segment where another has a parameter (at the first place
  // they differ) owns the path under every method. HEAD matches the GET route of
  // a path that has no HEAD route of its own. A path that matches some route under another
  // method gives method_not_allowed, with HEAD allowed after GET; a target that is not a valid
  // origin form gives bad_target.
  Match match(boost::beast::http::verb method, std::string_view target) const;

  const std::vector<Route>& routes() const { return routes_; }

  // Optional: describes a failed request's parameters for the error log line.
  void set_failure_context(std::function<std::string(const RouteParams&)> describe) { describe_ = std::move(describe); }
  std::string failure_context(const RouteParams& params) const { return describe_ ? describe_(params) : std::string(); }

 private:
  std::vector<Route> routes_;
  bool has_large_routes_ = false;
  std::optional<std::size_t> largest_body_limit_;
  std::function<std::string(const RouteParams&)> describe_;
};

}  // namespace npc::http
