#pragma once
// Plain GETs of the running service and reading its /metrics text, for the runs that report
// the service's own counters.
#include <string>

namespace npc::load {

// The body of GET `target` on the service at SERVICE_ADDRESS:SERVICE_PORT; empty when it
// cannot be had.
std::string get_text(const std::string& target);

// The value of the unlabelled series `name` in a Prometheus text; -1 when it has none.
double metric(const std::string& text, const std::string& name);

}  // namespace npc::load
