// AnswerStream, the queue between a streamed answer's handler and its connection: parts keep
// their order, a sender ahead of its reader waits for room, and an abandoned stream lets the
// sender go on at once.
#include "http/answer_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace npc::http {
namespace {

namespace asio = boost::asio;

// Sends `count` byte parts "0", "1", ..., counting those queued and noting when a send reported
// the client gone.
struct Sender {
  std::size_t queued = 0;
  std::size_t refused = 0;
  bool done = false;
};

asio::awaitable<void> send_parts(AnswerStream& stream, std::size_t count, Sender& sender) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string data = std::to_string(i);
    if (co_await stream.send(std::move(data)))
      ++sender.queued;
    else
      ++sender.refused;
  }
  sender.done = true;
}

asio::awaitable<void> receive(AnswerStream& stream, std::size_t count, std::vector<std::string>& got) {
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<AnswerStream::Part> part = co_await stream.next();
    if (!part) {
      got.push_back("<abandoned>");
      co_return;
    }
    got.push_back(std::get<AnswerStream::Bytes>(*part).data);
  }
}

// Runs every handler that is ready; the context may have run out of work before.
void run_ready(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// A stream on a single-threaded context, and a sender of `total` parts started on it.
class AnswerStreamTest : public ::testing::Test {
 protected:
  void start_sending(std::size_t count) {
    total = count;
    asio::co_spawn(ioc, send_parts(stream, total, sender), asio::detached);
    run_ready(ioc);
  }

  asio::io_context ioc;
  AnswerStream stream;
  Sender sender;
  std::size_t total = 0;
};

TEST_F(AnswerStreamTest, ASenderAheadOfItsReaderWaitsForRoomAndPartsKeepTheirOrder) {
  start_sending(AnswerStream::CAPACITY + 3);
  EXPECT_EQ(sender.queued, AnswerStream::CAPACITY);  // full: the rest wait, nothing is dropped
  EXPECT_FALSE(sender.done);

  std::vector<std::string> got;
  asio::co_spawn(ioc, receive(stream, 2, got), asio::detached);
  run_ready(ioc);
  EXPECT_EQ(sender.queued, AnswerStream::CAPACITY + 2);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1"}));

  asio::co_spawn(ioc, receive(stream, total - 2, got), asio::detached);
  run_ready(ioc);
  EXPECT_TRUE(sender.done);
  EXPECT_EQ(sender.refused, 0u);
  ASSERT_EQ(got.size(), total);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST_F(AnswerStreamTest, AbandoningWakesBothSidesAndLaterSendsReturnAtOnce) {
  std::vector<std::string> got;
  asio::co_spawn(ioc, receive(stream, 1, got), asio::detached);
  run_ready(ioc);  // the reader waits for a part
  stream.abandon();
  run_ready(ioc);
  EXPECT_EQ(got, (std::vector<std::string>{"<abandoned>"}));

  start_sending(AnswerStream::CAPACITY + 5);
  EXPECT_TRUE(sender.done);  // never waits for a reader that is gone
  EXPECT_EQ(sender.queued, 0u);
  EXPECT_EQ(sender.refused, total);
}

TEST_F(AnswerStreamTest, AbandoningReleasesASenderWaitingForRoom) {
  start_sending(AnswerStream::CAPACITY + 4);
  ASSERT_FALSE(sender.done);
  stream.abandon();
  run_ready(ioc);
  EXPECT_TRUE(sender.done);
  EXPECT_EQ(sender.queued, AnswerStream::CAPACITY);
  EXPECT_EQ(sender.refused, total - AnswerStream::CAPACITY);
}

}  // namespace
}  // namespace npc::http
