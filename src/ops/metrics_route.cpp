#include "ops/metrics_route.hpp"

#include "metrics/metrics.hpp"
#include "threads/worker_pool.hpp"

namespace npc {

namespace {

boost::asio::awaitable<http::RawReply> serve_metrics(const http::RouteParams&, const http::Request&) {
  auto work = [] { return metrics::registry().render(); };
  std::string text = co_await run_on_pool(std::move(work));
  co_return http::RawReply{200, "text/plain; version=0.0.4; charset=utf-8", std::move(text)};
}

}  // namespace

void add_metrics_route(http::RouteTable& routes, const OpenStores& stores) {
  metrics::registry().on_render("open stores", [&stores](metrics::Registry& registry) {
    registry.set(metrics::OPEN_PAIRS, {}, static_cast<double>(stores.size()));
    registry.set(metrics::OPEN_MEMORIES, {}, static_cast<double>(stores.memory_count()));
  });
  routes.add_raw(boost::beast::http::verb::get, "/metrics", serve_metrics);
}

}  // namespace npc
