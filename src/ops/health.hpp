#pragma once
// The health routes that monitors and orchestrators poll.
#include "clients/store/store_catalogue.hpp"
#include "http/route_table.hpp"

namespace npc {

// Adds GET /healthz and GET /readyz to `routes` (HEAD is answered wherever GET is):
//   /healthz  200 {"status": "ok"} whenever the process serves; it touches nothing else.
//   /readyz   200 {"status": "ready"} when a store can be written now (see
//             StoreCatalogue::check_writable), else 503 {"status": "not ready", "reason": ...}.
// The readiness check runs on the worker pool. `catalogue` must outlive the routes.
void add_health_routes(http::RouteTable& routes, const StoreCatalogue& catalogue);

}  // namespace npc
