/*
 * Answers two polls at different depths. The liveness route returns a fixed reply with no pool
 * work, so a busy worker pool does not delay it. The readiness route runs the store check on the
 * pool and turns its outcome into a status.
 */
#include "ops/health.hpp"

#include <exception>
#include <string>

#include "threads/worker_pool.hpp"

namespace npc {

namespace {

namespace bhttp = boost::beast::http;

http::RawReply json_reply(unsigned status, const Json& body) { return {status, "application/json", body.dump()}; }

boost::asio::awaitable<http::RawReply> serve_healthz(const http::RouteParams&, const http::Request&) {
  co_return json_reply(200, Json{{"status", "ok"}});
}

boost::asio::awaitable<http::RawReply> serve_readyz(const StoreCatalogue* catalogue) {
  auto work = [catalogue]() -> std::string {
    try {
      // An exception becomes text here, so the pool job returns a string either way; empty means
      // the check passed.
      catalogue->check_writable();
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  const std::string failure = co_await run_on_pool(std::move(work));
  if (failure.empty()) co_return json_reply(200, Json{{"status", "ready"}});
  co_return json_reply(503, Json{{"status", "not ready"}, {"reason", failure}});
}

}  // namespace

void add_health_routes(http::RouteTable& routes, const StoreCatalogue& catalogue) {
  routes.add_raw(bhttp::verb::get, "/healthz", serve_healthz);
  // This lambda is no coroutine itself: it passes the pointer by value, so the coroutine's frame
  // keeps its own copy across the wait.
  routes.add_raw(bhttp::verb::get, "/readyz", [catalogue = &catalogue](const http::RouteParams&, const http::Request&) {
    return serve_readyz(catalogue);
  });
}

}  // namespace npc
