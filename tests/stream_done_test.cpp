// The streamed chat turn's last event: `done` goes out only once the reply is stored, so a
// client that reads `done` and asks again finds the reply among the pair's memories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string LINE = "Where is the old mill?";

// A streamed turn's answer read on a thread of its own as it arrives, until the server closes.
class StreamReader {
 public:
  StreamReader(unsigned short port, const std::string& target, const Json& body) : socket_(ioc_) {
    namespace asio = boost::asio;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string text = body.dump();
    asio::write(socket_, asio::buffer("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(text.size()) + "\r\n\r\n" + text));
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
        std::lock_guard lock(mutex_);
        received_.append(chunk, n);
        if (ec) break;
      }
    });
  }
  ~StreamReader() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    reader_.join();
  }

  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Waits up to `timeout` for `text` to arrive; true once it has.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string received_;
};

class StreamDone : public ServiceFixture {};

// The reply's embedding is held back by the model server: while it is, every piece has gone
// out but `done` has not; once it is answered, `done` follows and the reply is stored.
TEST_F(StreamDone, DoneWaitsUntilTheReplyIsStored) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake_->on_embeddings([released](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (request.json()["input"] != LINE) released.wait();
    return std::nullopt;
  });
  // Releases the model server's connection thread however the test ends.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } releaser{release};

  auto reply_embeddings = [&] {
    std::size_t count = 0;
    for (const RecordedRequest& request : fake_->requests_to("/v1/embeddings"))
      if (request.json()["input"] != LINE) ++count;
    return count;
  };

  StreamReader stream(port_, "/chat/p/n/stream", chat_body(LINE, true, "openai"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reply_embeddings() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(reply_embeddings(), 1u) << "the reply's embedding was never asked for: " << stream.received();
  // Time for a `done` sent early to arrive.
  EXPECT_FALSE(stream.wait_for("event: done", std::chrono::milliseconds(300))) << stream.received();
  EXPECT_THAT(stream.received(), HasSubstr("event: piece"));
  EXPECT_EQ(stored("p_n"), 1u) << "only the line is stored while the reply's embedding is held";

  releaser.now();
  ASSERT_TRUE(stream.wait_for("event: done", std::chrono::seconds(20))) << stream.received();
  EXPECT_THAT(stream.received(), Not(HasSubstr("event: error")));
  EXPECT_EQ(stored("p_n"), 2u);
}

}  // namespace
}  // namespace npc::testing
