#include "threads/pipeline_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace npc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A request's task that is still running when the serving context stops must be waited for:
// it posts its result to that context when it ends, so the context may not be destroyed before.
TEST(SettleThreadGroups, WaitsForATaskThatOutlivesTheStoppedContext) {
  asio::io_context serving;
  std::atomic<bool> task_ended{false};
  std::optional<int> result;
  asio::co_spawn(
      serving,
      [&]() -> asio::awaitable<void> {
        result = co_await run_on_pipeline_threads([&]() -> asio::awaitable<int> {
          asio::steady_timer slow_model(co_await asio::this_coro::executor, 300ms);
          co_await slow_model.async_wait(asio::use_awaitable);
          task_ended = true;
          co_return 42;
        });
      },
      asio::detached);
  // Run until the task is on the pipeline threads, then stop as the service does at shutdown.
  std::thread serving_thread([&] { serving.run_for(50ms); });
  serving_thread.join();
  serving.stop();
  ASSERT_FALSE(task_ended) << "the task ended before the context stopped; nothing was left to wait for";

  settle_thread_groups(10s);

  EXPECT_TRUE(task_ended);
  // Its result is waiting in the stopped context, which delivers it once run again.
  serving.restart();
  serving.run();
  EXPECT_EQ(result, 42);
}

// A task that threw leaves the count once its exception has been handed back, so settling
// afterwards has nothing to wait for (a ticket kept by mistake would hold it for the whole limit).
TEST(SettleThreadGroups, DoesNotWaitForATaskThatThrew) {
  asio::io_context serving;
  bool thrown = false;
  asio::co_spawn(
      serving,
      [&]() -> asio::awaitable<void> {
        try {
          co_await run_on_pipeline_threads([]() -> asio::awaitable<int> {
            throw std::runtime_error("model failed");
            co_return 0;
          });
        } catch (const std::runtime_error&) {
          thrown = true;
        }
      },
      asio::detached);
  serving.run();
  ASSERT_TRUE(thrown);

  const auto start = std::chrono::steady_clock::now();
  settle_thread_groups(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "settling waited for a task that had ended";
}

}  // namespace
}  // namespace npc
