#include "main/serving.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/server.hpp"
#include "log/log.hpp"
#include "platform/input_watch.hpp"
#include "platform/stop_signals.hpp"
#include "routes/npc_chat.hpp"
#include "threads/thread_groups.hpp"

namespace npc {

void raise_descriptor_limit() {
#ifdef _WIN32
  return;  // no descriptor limit to raise
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

int serve(const boost::asio::ip::tcp::endpoint& endpoint, const ServeHooks& hooks) {
  auto owned = std::make_unique<boost::asio::io_context>(1);
  http::Server server(*owned, endpoint, NPCChatRouter::router);  // throws when the port is taken
  // Never destroyed from here on: a request's handler that the stop grace cut short (answered
  // 503) may still be waiting on a model, and hands its result to this context when it ends.
  // The process ends after serve() returns, and every acknowledged memory is already on disk,
  // so nothing waits for those handlers.
  boost::asio::io_context& ioc = *owned.release();
  // Every way to stop comes here, on the serving thread; the server ignores a second stop.
  auto stop = [&](const char* why) {
    logger()->info("stopping{}", why);
    server.stop([&] { ioc.stop(); });
  };
  on_stop_request(ioc, [stop] {
    stop("");
  });
  server.start();
  const unsigned short port = server.local_endpoint().port();
  if (hooks.on_listening) hooks.on_listening(port);
  logger()->info("listening on http://{}:{}", endpoint.address().to_string(), port);
  // The watch thread outlives serve() (it blocks in its read until the process ends), so it
  // holds only what lives as long: the leaked context, and the server through a post to it
  // that runs while serve() still runs ioc.
  if (hooks.stop_when_input_ends)
    when_input_ends([&ioc, stop] { boost::asio::post(ioc, [stop] { stop(": standard input ended"); }); });
  ioc.run();
  stopped();
  return 0;
}

}  // namespace npc
