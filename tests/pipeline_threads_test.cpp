#include "threads/pipeline_threads.hpp"
#include "threads/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// The two ways a request's handler leaves the serving thread, for the cases that hold for both.
using IntTask = std::function<asio::awaitable<int>()>;
struct Bridge {
  const char* name;
  std::function<asio::awaitable<int>(IntTask)> run;
};
const Bridge BRIDGES[] = {
    {"pipeline threads", [](IntTask task) { return run_on_pipeline_threads(std::move(task)); }},
    {"worker pool", [](IntTask task) { return run_request_on_pool(std::move(task)); }},
};

// A request's task that is still running when the serving context stops must be waited for:
// it posts its result to that context when it ends, so the context may not be destroyed before.
TEST(SettleThreadGroups, WaitsForATaskThatOutlivesTheStoppedContext) {
  for (const Bridge& bridge : BRIDGES) {
    SCOPED_TRACE(bridge.name);
    asio::io_context serving;
    std::atomic<bool> task_ended{false};
    std::optional<int> result;
    asio::co_spawn(
        serving,
        [&]() -> asio::awaitable<void> {
          result = co_await bridge.run([&]() -> asio::awaitable<int> {
            asio::steady_timer slow_model(co_await asio::this_coro::executor, 300ms);
            co_await slow_model.async_wait(asio::use_awaitable);
            task_ended = true;
            co_return 42;
          });
        },
        asio::detached);
    // Run until the task is on its threads, then stop as the service does at shutdown.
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
}

// Blocking work handed to the pool runs on a worker; handed from a worker, it runs right there,
// with no hand-off, for a plain function and for a coroutine alike, and its failure still
// reaches the caller.
TEST(WorkerPool, RunsWorkInPlaceWhenAlreadyOnAWorker) {
  asio::io_context serving;
  std::thread::id outer_thread, plain_thread, task_thread;
  bool failure_reached = false;
  std::uint64_t inner_handoffs = 0;
  asio::co_spawn(
      serving,
      [&]() -> asio::awaitable<void> {
        co_await run_on_pool([&] {
          outer_thread = std::this_thread::get_id();
          return 0;
        });
        co_await run_request_on_pool([&]() -> asio::awaitable<int> {
          const std::uint64_t before = handoffs_so_far();
          plain_thread = co_await run_on_pool([] { return std::this_thread::get_id(); });
          co_await run_task_on_pool([&]() -> asio::awaitable<void> {
            task_thread = std::this_thread::get_id();
            co_return;
          });
          inner_handoffs = handoffs_so_far() - before;
          try {
            co_await run_on_pool([]() -> int { throw std::runtime_error("commit failed"); });
          } catch (const std::runtime_error&) {
            failure_reached = true;
          }
          EXPECT_EQ(plain_thread, std::this_thread::get_id());
          EXPECT_EQ(task_thread, std::this_thread::get_id());
          co_return 0;
        });
      },
      asio::detached);
  serving.run();
  EXPECT_NE(outer_thread, std::thread::id());
  EXPECT_NE(outer_thread, std::this_thread::get_id()) << "work from outside the pool ran on the caller's thread";
  EXPECT_NE(plain_thread, std::thread::id());
  EXPECT_EQ(inner_handoffs, 0u);
  EXPECT_TRUE(failure_reached);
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
