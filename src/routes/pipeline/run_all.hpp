#pragma once
// Runs several coroutines at once on the caller's executor and waits for all of them, failing as
// soon as the first one fails while leaving the others to run to their end.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace npc {

// Starts every task, in order, each on the calling coroutine's executor, and resumes the
// caller when all have finished, with their results in task order. When a task fails, the
// caller resumes with that failure at once; tasks still running are not cancelled: they
// finish, and their results are dropped. Asio's `&&` on awaitables would cancel them instead.
// The tasks' completions update their shared count and results without a lock, so the executor
// must run one handler at a time: in the service, the request's pipeline loop (a strand does as
// well).
template <class T>
boost::asio::awaitable<std::vector<T>> run_all(std::vector<std::function<boost::asio::awaitable<T>()>> tasks) {
  struct Shared {
    explicit Shared(boost::asio::any_io_executor ex, std::size_t n) : wake(ex), results(n) {}
    boost::asio::steady_timer wake;
    std::vector<std::optional<T>> results;
    std::size_t pending = 0;
    std::exception_ptr failure;
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor, tasks.size());
  shared->wake.expires_at(boost::asio::steady_timer::time_point::max());
  shared->pending = tasks.size();

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(executor, tasks[i](), [shared, i](std::exception_ptr failure, std::optional<T> result) {
      --shared->pending;
      if (failure) {
        if (!shared->failure) shared->failure = failure;
      } else {
        shared->results[i] = std::move(result);
      }
      if (failure || shared->pending == 0) shared->wake.cancel();
    });
  }
  while (shared->pending > 0 && !shared->failure)
    co_await shared->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (shared->failure) std::rethrow_exception(shared->failure);

  std::vector<T> out;
  out.reserve(tasks.size());
  for (auto& result : shared->results) out.push_back(std::move(*result));
  co_return out;
}

}  // namespace npc
