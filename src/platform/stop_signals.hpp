#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

namespace npc {

// Runs `stop` once on `ioc`'s thread when the operating system asks the service to end: SIGINT
// or SIGTERM on Linux; Ctrl+C, Ctrl+Break, the console's closing, log-off and shut-down on
// Windows (a service manager's stop reaches a console process as one of these). Call once per
// process, before ioc.run(). On Windows, the events after which the system ends the process as
// soon as the handler returns (close, log-off, shut-down) hold the handler until `stop` has
// finished its work or the system's own time-out ends the process: call stopped() then.
void on_stop_request(boost::asio::io_context& ioc, std::function<void()> stop);

// Tells a Windows close, log-off or shut-down handler held by on_stop_request that the service
// has stopped, so that the system may end the process. Nothing on Linux.
void stopped();

}  // namespace npc
