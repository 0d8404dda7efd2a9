#pragma once
// GET /metrics: the process's metrics for a Prometheus scraper.
#include "clients/store/open_stores.hpp"
#include "http/route_table.hpp"

namespace npc {

// Adds GET /metrics to `routes`: metrics::registry() in the Prometheus text format, content
// type "text/plain; version=0.0.4; charset=utf-8", with the open pairs and their memories read
// from `stores` at each scrape (on the worker pool). `stores` must outlive the routes; adding
// the route again over other stores replaces the first ones as the gauges' source.
void add_metrics_route(http::RouteTable& routes, const OpenStores& stores);

}  // namespace npc
