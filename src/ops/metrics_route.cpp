/*
 * Serves the metrics registry as text, rendering it on the worker pool so that the serving thread
 * stays free. The store figures are pulled, not pushed: a hook registered with the route copies
 * them from the open stores into the registry when it renders, so nothing here updates them
 * between scrapes.
 */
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
  // The hook keeps a reference to `stores` and runs on the rendering thread.
  metrics::registry().on_render("open stores", [&stores](metrics::Registry& registry) {
    const OpenStores::Counts counts = stores.counts();
    registry.set(metrics::OPEN_PAIRS, {}, static_cast<double>(counts.open_pairs));
    registry.set(metrics::OPEN_PAIR_BYTES, {}, static_cast<double>(counts.resident_bytes));
    registry.set(metrics::OPEN_MEMORIES, {}, static_cast<double>(stores.memory_count()));
    // The stores keep these running totals themselves, so the hook sets the totals instead of
    // adding to them.
    registry.set_total(metrics::STORE_CACHE_HITS, {}, static_cast<double>(counts.hits));
    registry.set_total(metrics::STORE_CACHE_MISSES, {}, static_cast<double>(counts.misses));
    registry.set_total(metrics::STORE_CACHE_EVICTIONS, {}, static_cast<double>(counts.evictions));
  });
  routes.add_raw(boost::beast::http::verb::get, "/metrics", serve_metrics);
}

}  // namespace npc
