#include "http/route_table.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/url/parse.hpp>
// Boost.URL is header-only in this Boost version: its sources are compiled here, once.
#include <boost/url/src.hpp>

namespace npc::http {

const std::string& RouteParams::at(std::string_view name) const {
  for (const auto& [key, value] : items_)
    if (key == name) return value;
  throw std::out_of_range("no path parameter named " + std::string(name));
}

RawReply json_reply(unsigned status, const Json& body) { return {status, "application/json", body.dump()}; }

RawReply error_reply(unsigned status, std::string_view reason) { return json_reply(status, Json{{"error", reason}}); }

std::optional<std::string> query_parameter(const Request& request, std::string_view name) {
  auto target = boost::urls::parse_origin_form(request.target());
  // An unparsable target reads the same as a missing parameter.
  if (!target) return std::nullopt;
  // The first of several parameters with the same name wins, and one without a value gives an
  // empty string.
  for (const auto& param : target->params()) {
    if (param.key == name) return std::string(param.value);
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with '/'");
  if (pattern == "/") return out;  // the root has no segments, as a parsed "/" has none
  std::size_t start = 1;
  // The bound includes pattern.size() so that a trailing slash yields a last empty segment: "/a/"
  // gives "a" and "", and so differs from "/a".
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    out.emplace_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_parameter(const std::string& segment) {
  // "{}" has no name between its braces, so it counts as literal text.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// True when decoded path segments match a route's pattern. Only the route that serves a path
// has its parameters read (parameters_of), so the routes tried before cost no copies.
bool matches(const RouteTable::Route& route, const std::vector<std::string>& segments) {
  if (segments.size() != route.segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (is_parameter(want) ? segments[i].empty() : want != segments[i]) return false;
  }
  return true;
}

// The parameters of a path that matches `route`, in the order of its pattern.
RouteParams parameters_of(const RouteTable::Route& route, const std::vector<std::string>& segments) {
  RouteParams params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (is_parameter(want)) params.add(want.substr(1, want.size() - 2), segments[i]);
  }
  return params;
}

// Of two patterns of as many segments: -1 when `a` has a parameter where `b` has a literal at
// the first place they differ, 1 for the other way round, 0 when they have literals at the
// same places. The more literal pattern owns a path both match.
int compare_literals(const RouteTable::Route& a, const RouteTable::Route& b) {
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    const bool a_literal = !is_parameter(a.segments[i]);
    if (a_literal != !is_parameter(b.segments[i])) return a_literal ? 1 : -1;
  }
  return 0;
}

}  // namespace

void RouteTable::add(boost::beast::http::verb method, std::string pattern, Handler handler) {
  // The split comes first because the next statement moves the pattern away; a bad pattern throws
  // here, before a route is stored.
  auto segments = split_pattern(pattern);
  routes_.push_back(Route{method, std::move(pattern), std::move(segments), std::move(handler), {}, {}});
}

void RouteTable::add_raw(boost::beast::http::verb method, std::string pattern, RawHandler handler) {
  auto segments = split_pattern(pattern);
  routes_.push_back(Route{method, std::move(pattern), std::move(segments), {}, std::move(handler), {}});
}

void RouteTable::add_large(boost::beast::http::verb method, std::string pattern, RawHandler handler,
                           std::optional<std::size_t> body_limit) {
  add_raw(method, std::move(pattern), std::move(handler));
  routes_.back().large = true;
  routes_.back().large_body_limit = body_limit;
  has_large_routes_ = true;
  if (body_limit) largest_body_limit_ = std::max(largest_body_limit_.value_or(0), *body_limit);
}

void RouteTable::add_stream(boost::beast::http::verb method, std::string pattern, StreamHandler handler) {
  auto segments = split_pattern(pattern);
  routes_.push_back(Route{method, std::move(pattern), std::move(segments), {}, {}, std::move(handler)});
}

RouteTable::Match RouteTable::match(boost::beast::http::verb method, std::string_view target) const {
  Match result;
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    result.outcome = Outcome::bad_target;
    return result;
  }
  std::vector<std::string> segments;
  for (auto segment : parsed->segments()) segments.push_back(segment);
  // "/" alone has no segments, and matches only the pattern "/".
  namespace bhttp = boost::beast::http;
  // Only the routes of the most literal pattern that matches: "/players/{id}/checkpoints/prune"
  // owns its path against "/players/{id}/checkpoints/{name}" under every method.
  const Route* owner = nullptr;
  for (const Route& route : routes_) {
    if (matches(route, segments) && (owner == nullptr || compare_literals(route, *owner) > 0)) owner = &route;
  }
  for (const Route& route : routes_) {
    if (owner == nullptr || compare_literals(route, *owner) != 0 || !matches(route, segments)) continue;
    // HEAD is answered wherever GET is, as GET without the body (the server drops it).
    if (route.method == method || (method == bhttp::verb::head && route.method == bhttp::verb::get)) {
      result.outcome = Outcome::found;
      result.route = &route;
      result.params = parameters_of(route, segments);
      result.allowed.clear();
      return result;
    }
    for (bhttp::verb allowed : {route.method, bhttp::verb::head}) {
      if (allowed == bhttp::verb::head && route.method != bhttp::verb::get) break;
      if (std::find(result.allowed.begin(), result.allowed.end(), allowed) == result.allowed.end())
        result.allowed.push_back(allowed);
    }
  }
  result.outcome = result.allowed.empty() ? Outcome::not_found : Outcome::method_not_allowed;
  return result;
}

}  // namespace npc::http
