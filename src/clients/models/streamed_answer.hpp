#pragma once
// Streamed model answers: the body of an answer read while it arrives, split into lines and
// server-sent events, and handed to the awaiting coroutine piece by piece.
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "threads/handoffs.hpp"
#include "threads/thread_groups.hpp"

namespace npc {

// Takes one piece of a reply's text as the model generates it; the next piece waits until the
// returned awaitable completes.
using ReplyPieceHandler = std::function<boost::asio::awaitable<void>(std::string piece)>;

// Where a streamed exchange hands its body's bytes: called on the thread that drives the
// exchange, which it must not block.
using BodySink = std::function<void(std::string_view)>;

// Splits a byte stream into lines ended by "\n" (a "\r" before it is dropped). Not thread-safe.
class LineSplitter {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next whole line, without its ending; nullopt until one has arrived.
  std::optional<std::string> next_line();
  // What is left after the last line ending (a last line the stream did not end), emptied.
  std::string take_rest();

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line ending
};

// Reads server-sent events from their lines: "data:" fields (one space after the colon
// dropped) are joined by "\n" and an event ends at a blank line; comments (":") and other
// fields are ignored. Not thread-safe.
class ServerSentEvents {
 public:
  // Takes one line; returns the event's data when the line ends an event that had data.
  std::optional<std::string> take_line(std::string_view line);

 private:
  std::string data_;
  bool has_data_ = false;
};

// Runs `exchange` (given the sink for its body) and hands every piece of body it receives to
// `on_bytes`, in order, on the awaiting coroutine's executor, each after the one before has
// been taken. Completes with the exchange's result once it has ended and all its bytes have
// been taken; when `on_bytes` throws, the rest of the body is dropped and the failure is
// rethrown once the exchange has ended, so nothing the exchange uses is let go while it runs.
// The executor must run one handler at a time (the request's strand): the pieces and the
// exchange's end are handed over through it without a lock. Pass both functions as
// std::function objects, not lambdas: GCC 12 mishandles a coroutine's by-value parameter made
// by conversion from another type.
template <class T>
boost::asio::awaitable<T> consume_streamed(std::function<boost::asio::awaitable<T>(BodySink)> exchange,
                                           std::function<boost::asio::awaitable<void>(std::string)> on_bytes) {
  namespace asio = boost::asio;
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    std::deque<std::string> pieces;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
  };
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  shared->wake.expires_at(asio::steady_timer::time_point::max());

  // Named, for the same reason: exchange's parameter is a BodySink.
  BodySink sink = [shared, executor](std::string_view bytes) {
    if (!is_this_threads_loop(executor)) count_handoffs();  // from a driver to the awaiting loop
    asio::post(executor, [shared, piece = std::string(bytes)]() mutable {
      shared->pieces.push_back(std::move(piece));
      shared->wake.cancel();
    });
  };
  asio::co_spawn(executor, exchange(std::move(sink)), [shared](std::exception_ptr failure, T result) {
    if (failure)
      shared->failure = failure;
    else
      shared->result = std::move(result);
    shared->done = true;
    shared->wake.cancel();
  });

  std::exception_ptr consumer_failure;
  for (;;) {
    while (!shared->pieces.empty()) {
      std::string piece = std::move(shared->pieces.front());
      shared->pieces.pop_front();
      if (consumer_failure) continue;
      try {
        co_await on_bytes(std::move(piece));
      } catch (...) {
        consumer_failure = std::current_exception();
      }
    }
    if (shared->done) break;
    co_await shared->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (consumer_failure) std::rethrow_exception(consumer_failure);
  if (shared->failure) std::rethrow_exception(shared->failure);
  co_return std::move(*shared->result);
}

}  // namespace npc
