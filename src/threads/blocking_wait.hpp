#pragma once
// blocking_wait: the blocking form of a coroutine, for callers that have no executor to await on.
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace npc {

// Runs `task` to its end on a private io_context in the calling thread, holding the thread
// until that context has no work left, and returns what the task gave or rethrows what it threw.
template <class T>
T blocking_wait(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::future<T> outcome = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return outcome.get();
}

}  // namespace npc
