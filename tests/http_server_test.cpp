/*
 * Runs a real Server on a loopback port and checks, mostly from the raw bytes that come back, how
 * it frames, limits, refuses and ends requests. The small coroutine handlers at the top are the
 * routes: some answer whole, some stream, some fail or wait as the path tells them. ServerTest
 * registers them, starts the server on a thread of its own and stops that thread in TearDown,
 * while the test body acts as the client. Extra routes, a failure context and options have to be
 * in place before start(). Inside npc, plain `testing` is the client helpers' namespace, so
 * GoogleTest is written `::testing`.
 */
#include "http/server.hpp"

#include <future>
#include <sstream>
#include <stdexcept>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_http_client.hpp"

namespace npc::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::exchange_raw;
using testing::send_request;
using testing::TestReply;

// Gives back both the path parameter and the body as the server read it, so a test can tell which
// request an answer belongs to and whether its body arrived whole.
asio::awaitable<Json> echo(const RouteParams& params, const Request& request) {
  co_return Json{{"a", params.at("a")}, {"body", request.body()}};
}

asio::awaitable<Json> fail(const RouteParams&, const Request&) {
  // The co_return after the throw is never reached, but it is what makes this function a
  // coroutine: without it the exception would leave the call itself rather than the awaited
  // result.
  throw std::runtime_error("the store is on fire");
  co_return Json();
}

asio::awaitable<Json> slow(const RouteParams& params, const Request&) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(std::stoi(params.at("ms"))));
  // With plain use_awaitable a cancelled wait throws, so a handler cut off here never reaches its
  // co_return.
  co_await timer.async_wait(asio::use_awaitable);
  co_return Json{{"slept", params.at("ms")}};
}

// Streams `n` parts "part <i>\n" as text/plain, then, under /stream-fail, throws.
asio::awaitable<void> stream_parts(const RouteParams& params, const Request& request,
                                   AnswerStream& answer) {
  std::string type = "text/plain";
  co_await answer.open(std::move(type));
  // With n = 0 the loop sends nothing, so the answer is a head with an empty body; the "no_parts"
  // row relies on this.
  for (int i = 0; i < std::stoi(params.at("n")); ++i) {
    std::string part = "part " + std::to_string(i) + "\n";
    co_await answer.send(std::move(part));
  }
  // One handler serves both /stream/{n} and /stream-fail/{n}, and only the request target tells
  // them apart. The head is already open by now, so the status stays 200 whatever is thrown.
  if (request.target().starts_with("/stream-fail")) throw std::runtime_error("the model went away");
}

// Throws before it answers.
asio::awaitable<void> stream_refuse(const RouteParams&, const Request&, AnswerStream&) {
  throw std::runtime_error("the store is on fire");
  // Unreachable, but needed to make this a coroutine, as in `fail`. The answer is never opened,
  // which leaves the server free to send a 500 instead.
  co_return;
}

// Opens, sends one part, then waits `ms` before it ends.
asio::awaitable<void> stream_slow(const RouteParams& params, const Request&, AnswerStream& answer) {
  std::string type = "text/plain", part = "first\n";
  co_await answer.open(std::move(type));
  co_await answer.send(std::move(part));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(std::stoi(params.at("ms"))));
  // as_tuple hands back the error code instead of throwing, so a cancelled wait lets the handler
  // return normally, just as if the time had run out. The test on cut-off streams still expects no
  // last chunk in that case.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// As stream_slow, having named "stopped\n" as the ending of a stream the server cuts off.
asio::awaitable<void> stream_slow_with_ending(const RouteParams& params, const Request&, AnswerStream& answer) {
  std::string type = "text/plain", part = "first\n";
  co_await answer.open(std::move(type));
  // Named before the first part and before the long wait, so the ending is already set whenever
  // the stop grace runs out.
  answer.end_cut_off_with("stopped\n");
  co_await answer.send(std::move(part));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(std::stoi(params.at("ms"))));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A server with its routes on an ephemeral port, served by its own thread.
class ServerTest : public ::testing::Test {
 protected:
  // Call once per test, after any additions to routes_. The order matters: port 0 lets the system
  // pick a free port, which is read back before anything connects, and the server is started
  // before the thread because io_context::run() returns at once when it has no work.
  void start(ServerOptions options = {}) {
    routes_.add(bhttp::verb::post, "/echo/{a}", echo);
    routes_.add(bhttp::verb::post, "/fail/{a}", fail);
    routes_.add(bhttp::verb::post, "/slow/{ms}", slow);
    routes_.add_stream(bhttp::verb::post, "/stream/{n}", stream_parts);
    routes_.add_stream(bhttp::verb::post, "/stream-fail/{n}", stream_parts);
    routes_.add_stream(bhttp::verb::post, "/stream-refuse/{n}", stream_refuse);
    routes_.add_stream(bhttp::verb::post, "/stream-slow/{ms}", stream_slow);
    routes_.add_stream(bhttp::verb::post, "/stream-ending/{ms}", stream_slow_with_ending);
    server_ = std::make_unique<Server>(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), routes_,
                                       options);
    port_ = server_->local_endpoint().port();
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The thread is not joinable when a test never called start(). Otherwise ioc_.stop() makes
    // run() return even with timers or connections pending, and the join must finish before the
    // members are destroyed, since destroying a joinable std::thread terminates the program.
    if (thread_.joinable()) {
      ioc_.stop();
      thread_.join();
    }
  }
  // Runs stop on the serving thread; the future is ready when the server calls `done`.
  std::future<void> stop() {
    // The promise is shared because this function returns before the posted handler runs; the
    // copies held by the lambdas keep it alive until `done` is called.
    auto done = std::make_shared<std::promise<void>>();
    auto ready = done->get_future();
    asio::post(ioc_, [this, done] { server_->stop([done] { done->set_value(); }); });
    return ready;
  }

  // Members are destroyed in reverse order, so the server goes before the route table and the
  // io_context it was built from.
  asio::io_context ioc_;
  RouteTable routes_;
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The first request leaves the connection open, and its one-byte body "x" must be consumed exactly
// for the second request line to parse. The second asks for a close, so the exchange ends without
// waiting for a time-out.
TEST_F(ServerTest, AnswersJsonAndKeepsTheConnectionForPipelinedRequestsInOrder) {
  start();
  const std::string two_requests =
      "POST /echo/first HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx"
      "POST /echo/second HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string answer = exchange_raw(port_, two_requests);
  auto first = answer.find(R"({"a":"first","body":"x"})");
  auto second = answer.find(R"({"a":"second","body":""})");
  ASSERT_NE(first, std::string::npos) << answer;
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second);
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/json"));
}

TEST_F(ServerTest, RefusalsAreJsonWithTheirStatus) {
  start();
  struct Row {
    const char* method;
    const char* target;
    int status;
  };
  // The three rows are an unknown path, a known path with the wrong method, and a handler that
  // throws.
  for (const Row& row : {Row{"POST", "/nowhere/a", 404}, Row{"GET", "/echo/a", 405}, Row{"POST", "/fail/a", 500}}) {
    SCOPED_TRACE(row.target);
    auto reply = send_request(port_, row.method, row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.headers["content-type"], "application/json");
    EXPECT_NO_THROW(reply.json());
    // The failure's own message stays in the log, never in the answer.
    EXPECT_THAT(reply.body, Not(HasSubstr("fire")));
  }
  EXPECT_EQ(send_request(port_, "GET", "/echo/a").headers["allow"], "POST");
}

// 1048577 is 1024 * 1024 + 1, one byte over the default limit. No body follows the head, so the
// 413 has to come from the declared length alone.
TEST_F(ServerTest, BodyOverTheLimitIs413WithoutReadingIt) {
  start();
  std::string answer = exchange_raw(
      port_, "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\nContent-Type: application/json\r\n\r\n");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413"));
  // Exactly the limit is accepted.
  EXPECT_EQ(send_request(port_, "POST", "/echo/a", std::string(1024 * 1024, 'x')).status, 200);
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  start();
  // Each chunk is 614400 bytes, under the limit of 1048576, but two make 1228800. The refusal
  // therefore depends on adding up the chunks, not on the size of one.
  std::string chunk(600 * 1024, 'y');
  std::ostringstream raw;
  raw << "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) raw << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  raw << "0\r\n\r\n";
  EXPECT_THAT(exchange_raw(port_, raw.str()), HasSubstr("HTTP/1.1 413"));
}

// The 413 answer states the server's own limit, whether the declared length or the chunks
// read so far go over it; a body of exactly the limit is still served.
struct BodyLimitRow {
  // Also used as the suffix of the generated test name, where GoogleTest accepts only letters,
  // digits and underscores.
  const char* name;
  std::size_t limit;
  const char* detail;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const BodyLimitRow& row, std::ostream* out) { *out << row.name; }

class BodyLimitTest : public ServerTest, public ::testing::WithParamInterface<BodyLimitRow> {};

// Tries one byte over the row's limit in both framings, then exactly the limit. For the "bytes"
// row the declared request says Content-Length: 1001 and sends no body, while the chunked one
// announces the same length in hexadecimal, as 3e9, and does send it.
TEST_P(BodyLimitTest, RefusalStatesTheLimit) {
  const BodyLimitRow& row = GetParam();
  ServerOptions options;
  options.body_limit = row.limit;
  start(options);
  const std::string refusal = std::string(R"({"error":")") + row.detail + R"("})";
  const std::string over(row.limit + 1, 'x');

  std::ostringstream declared;
  declared << "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " << over.size() << "\r\n\r\n";
  std::string answer = exchange_raw(port_, declared.str());
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(answer, EndsWith(refusal));

  std::ostringstream chunked;
  chunked << "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
          << std::hex << over.size() << "\r\n" << over << "\r\n0\r\n\r\n";
  answer = exchange_raw(port_, chunked.str());
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(answer, EndsWith(refusal));

  EXPECT_EQ(send_request(port_, "POST", "/echo/a", std::string(row.limit, 'x')).status, 200);
}

// The rows fix the wording as well as the number: 2 MiB is stated in MiB, 1536 KiB is not a whole
// number of MiB and stays in KiB, 1000 is given in bytes, and 1 takes the singular. The first row
// takes its limit from ServerOptions, so changing that default fails here.
INSTANTIATE_TEST_SUITE_P(
    Limits, BodyLimitTest,
    ::testing::Values(BodyLimitRow{"default", ServerOptions{}.body_limit, "request body larger than 1 MiB"},
                      BodyLimitRow{"whole_mebibytes", 2 * 1024 * 1024, "request body larger than 2 MiB"},
                      BodyLimitRow{"kibibytes", 1536 * 1024, "request body larger than 1536 KiB"},
                      BodyLimitRow{"bytes", 1000, "request body larger than 1000 bytes"},
                      BodyLimitRow{"one_byte", 1, "request body larger than 1 byte"}),
    [](const ::testing::TestParamInfo<BodyLimitRow>& info) { return std::string(info.param.name); });

// Answers with the length only, so a test can send megabytes without having them sent back.
asio::awaitable<RawReply> body_size(const RouteParams&, const Request& request) {
  co_return RawReply{200, "text/plain", std::to_string(request.body().size())};
}

// Writes `head`, then `pieces` pieces of `piece` bytes `pause` apart, then reads the answer
// until the server closes the connection.
std::string send_slowly(unsigned short port, const std::string& head, int pieces, std::size_t piece,
                        std::chrono::milliseconds pause) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(head));
  boost::system::error_code ec;
  // The pause comes before every piece, the first included, so ten pieces 100 ms apart take about
  // a second. A server that has already closed makes a later write fail; the error code then ends
  // the loop instead of throwing, and whatever was answered is still read.
  for (int i = 0; i < pieces && !ec; ++i) {
    std::this_thread::sleep_for(pause);
    asio::write(socket, asio::buffer(std::string(piece, 'z')), ec);
  }
  std::string answer;
  char buffer[4096];
  // read_some sets `ec` afresh on each pass, so an earlier write error does not stop the reading.
  // The loop ends at end of stream or a reset, when no bytes come and `ec` is set.
  for (std::size_t n; (n = socket.read_some(asio::buffer(buffer), ec)) > 0 || !ec;) answer.append(buffer, n);
  return answer;
}

// A route of large bodies reads up to its own limit while every other route keeps the
// server's, and its read time-out bounds each piece of the body, not the whole body.
TEST_F(ServerTest, ALargeRouteHasItsOwnBodyLimitAndTimesOutPerPiece) {
  // Added before start(), which registers the common routes beside it. The 4 MiB limit lies above
  // the server's default of 1 MiB, so a 3 MiB body separates the two: accepted here, refused on
  // /echo.
  routes_.add_large(bhttp::verb::post, "/large/{a}", body_size, 4 * 1024 * 1024);
  ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(300);
  start(options);
  const std::string three_mib(3 * 1024 * 1024, 'x');
  TestReply large = send_request(port_, "POST", "/large/a", three_mib);
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body, std::to_string(three_mib.size()));
  EXPECT_THAT(exchange_raw(port_, "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3145728\r\n\r\n"),
              EndsWith(R"({"error":"request body larger than 1 MiB"})"));

  // 4194305 is 4 MiB plus one byte, refused from the declared length. The chunked request below
  // sends 3 MiB twice: the first chunk fits and the second takes the total to 6 MiB.
  const std::string over = "POST /large/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194305\r\n\r\n";
  EXPECT_THAT(exchange_raw(port_, over), EndsWith(R"({"error":"request body larger than 4 MiB"})"));
  std::ostringstream chunked;
  const std::string chunk(3 * 1024 * 1024, 'y');
  chunked << "POST /large/a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) chunked << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  chunked << "0\r\n\r\n";
  EXPECT_THAT(exchange_raw(port_, chunked.str()), EndsWith(R"({"error":"request body larger than 4 MiB"})"));

  // The bytes after a large body are the next request's.
  const std::string pipelined =
      "POST /large/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nabcde"
      "POST /echo/b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nfg";
  // The "5" is the whole first body, the size of "abcde", and the next status line follows it
  // directly. One byte too many or too few read from the large body would break the second
  // request.
  EXPECT_THAT(exchange_raw(port_, pipelined), AllOf(HasSubstr("\r\n\r\n5HTTP/1.1 200"), EndsWith(R"("body":"fg"})")));

  // Ten pieces 100 ms apart: a second in all, three times the read time-out.
  const auto head = [](const std::string& target) {
    // Connection: close matters because send_slowly reads until the server closes. The length of
    // 10000 matches the ten pieces of 1000 bytes.
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 10000\r\n\r\n";
  };
  EXPECT_THAT(send_slowly(port_, head("/large/a"), 10, 1000, std::chrono::milliseconds(100)),
              AllOf(HasSubstr("HTTP/1.1 200"), EndsWith("10000")));
  // The same pace on an ordinary route fails: there the 300 ms cover the whole body, which needs
  // about a second, so the connection is closed with no answer.
  EXPECT_EQ(send_slowly(port_, head("/echo/a"), 10, 1000, std::chrono::milliseconds(100)), "");
}

TEST_F(ServerTest, ChunkedBodyIsReadWhole) {
  start();
  std::string answer = exchange_raw(port_,
                                    "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                    "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_THAT(answer, HasSubstr(R"("body":"abcde")"));
}

// After its 100 answer the server goes on waiting for the four bytes, so the exchange is given
// only 500 ms instead of waiting for a close.
TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  start();
  // The body is not sent at all: the server must answer 100 before it has one.
  std::string answer = exchange_raw(
      port_, "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
      std::chrono::milliseconds(500));
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 100 Continue"));
}

TEST_F(ServerTest, MalformedRequestGets400) {
  start();
  EXPECT_THAT(exchange_raw(port_, "POST /echo/a HTTP/1.1\r\nContent-Length: abc\r\n\r\n"), HasSubstr("HTTP/1.1 400"));
}

TEST_F(ServerTest, HugeHeaderGets431) {
  start();
  std::string raw = "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'h') + "\r\n\r\n";
  EXPECT_THAT(exchange_raw(port_, raw), HasSubstr("HTTP/1.1 431"));
}

TEST_F(ServerTest, IdleAndHalfSentRequestsAreClosedAtTheReadTimeout) {
  ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(200);
  start(options);
  // The first case sends nothing at all, the second a full head and 3 of its 10 body bytes. The 20
  // s allowed to the client is far beyond the 200 ms time-out, so `closed` shows that the server
  // ended the connection and not that the client gave up.
  for (const std::string& partial : {std::string(), std::string("POST /echo/a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")}) {
    bool closed = false;
    std::string answer = exchange_raw(port_, partial, std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed) << "the server should end a connection that sends nothing more";
    EXPECT_EQ(answer, "");
  }
  // The server still answers afterwards.
  EXPECT_EQ(send_request(port_, "POST", "/echo/a").status, 200);
}

TEST_F(ServerTest, StopLetsARequestInProgressFinishAndRefusesNewConnections) {
  start();
  auto in_flight = std::async(std::launch::async, [this] { return send_request(port_, "POST", "/slow/300"); });
  // Gives the request time to reach its handler, so that stop() finds it running with roughly 200
  // of its 300 ms left.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = stop();
  EXPECT_EQ(in_flight.get().status, 200);
  // Waiting for the stop to complete before connecting again makes sure the refusal is tested
  // against a server that has finished stopping.
  stopped.get();
  EXPECT_THROW(send_request(port_, "POST", "/echo/a"), std::exception);
}

TEST_F(ServerTest, ARequestStillRunningWhenTheStopGraceEndsIsAnswered503) {
  routes_.set_failure_context([](const RouteParams& params) { return "sleeping " + params.at("ms"); });
  // The handler would sleep for a minute, so only the end of the 200 ms grace can bring an answer.
  start(ServerOptions{.stop_grace = std::chrono::milliseconds(200)});
  ::testing::internal::CaptureStderr();
  auto in_flight = std::async(std::launch::async, [this] { return send_request(port_, "POST", "/slow/60000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = stop();
  const auto reply = in_flight.get();
  stopped.get();
  // Read only after the stop has completed, so that the access line of the cut-off request is in
  // the captured text.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  EXPECT_EQ(reply.json(), (Json{{"error", "the service is stopping"}}));
  // Its access line names the route and its parameters, as every other answer's does.
  // std::regex, not ContainsRegex: GoogleTest's Windows build knows no character classes.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(POST /slow/\{ms\} 503 [0-9.]+ ms sleeping 60000)"))) << err;
}

struct StreamCase {
  const char* name;
  std::string target;
  int status;
  std::string content_type;
  std::string body;
  std::string logged;  // a part of the error line; "" when none
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamedAnswerTest : public ServerTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamedAnswerTest, GoesOutInChunksOrAsTheRefusal) {
  const StreamCase& c = GetParam();
  start();
  ::testing::internal::CaptureStderr();
  const auto reply = send_request(port_, "POST", c.target);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.headers.at("content-type"), c.content_type);
  EXPECT_EQ(reply.body, c.body);
  // Only an opened stream is checked for chunked framing; a handler that fails before opening gets
  // an ordinary JSON refusal.
  if (c.status == 200) {
    EXPECT_EQ(reply.headers.at("transfer-encoding"), "chunked");
  }
  if (!c.logged.empty()) {
    EXPECT_THAT(err, HasSubstr(c.logged));
  }
  // The body of a 500 carries only the general text, while this header carries the exception's own
  // message.
  if (c.status == 500) {
    EXPECT_EQ(reply.headers.at("x-error-reason"), "the store is on fire");
  }
}

// A line break left in the value would end the header field early, so each CR or LF becomes a
// space. Bytes outside ASCII become %XX, one escape per byte, as with C3 A9 for the accented
// letter; "%" itself becomes %25 so that it cannot be mistaken for such an escape. Long messages
// are cut: 5000 characters must come back as at most 514.
TEST(ErrorReasonTest, HeaderValueIsOneLineOfVisibleAscii) {
  struct Row {
    std::string failure;
    std::string value;
  };
  const std::vector<Row> rows = {
      {R"(request body lacks the member "message")", R"(request body lacks the member "message")"},
      {"line one\nline two\r", "line one line two "},
      {"100% sure", "100%25 sure"},
      {"pair caf\xC3\xA9", "pair caf%C3%A9"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_reason_value(row.failure), row.value) << row.failure;
  EXPECT_LE(error_reason_value(std::string(5000, 'x')).size(), 514u);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamedAnswerTest,
    ::testing::Values(StreamCase{"parts", "/stream/3", 200, "text/plain", "part 0\npart 1\npart 2\n", ""},
                      StreamCase{"no_parts", "/stream/0", 200, "text/plain", "", ""},
                      // A failure after the head cannot change the answer: what was sent ends whole.
                      StreamCase{"fails_after_opening", "/stream-fail/1", 200, "text/plain", "part 0\n",
                                 "/stream-fail/{n} failed: the model went away"},
                      StreamCase{"fails_before_answering", "/stream-refuse/1", 500, "application/json",
                                 R"({"error":"Internal Server Error"})", "failed: the store is on fire"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, AStreamStillRunningWhenTheStopGraceEndsIsCutOff) {
  struct Row {
    const char* name;
    std::string target;
    bool whole;  // ends with the last chunk
  };
  const std::vector<Row> rows = {
      // No ending named: no last chunk, so the client sees it cut short.
      {"without_ending", "/stream-slow/60000", false},
      // What was sent, then the ending as the last part, then the last chunk: a whole answer.
      {"with_ending", "/stream-ending/60000", true},
  };
  start(ServerOptions{.stop_grace = std::chrono::milliseconds(200)});
  // Each stream's bytes, and whether the server closed its connection.
  std::vector<std::future<std::pair<std::string, bool>>> in_flight;
  // Both streams are started before the single stop, so one grace period ends them together.
  // Neither request asks for a close, which leaves the closing to the server.
  for (const Row& row : rows) {
    const std::string request = "POST " + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // `request` is captured by value because the loop's string is gone before the task need have
    // run.
    in_flight.push_back(std::async(std::launch::async, [this, request] {
      bool closed = false;
      std::string received = exchange_raw(port_, request, std::chrono::milliseconds(10000), &closed);
      return std::pair{std::move(received), closed};
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto stopped = stop();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto [received, closed] = in_flight[i].get();
    EXPECT_TRUE(closed);
    EXPECT_THAT(received, HasSubstr("HTTP/1.1 200"));
    if (rows[i].whole) {
      // The leading blank line ends the head. Then come the chunks, each with its size in
      // hexadecimal: "first\n" is 6 bytes, "stopped\n" is 8, and the zero-size chunk marks the
      // answer as complete.
      EXPECT_THAT(received, EndsWith("\r\n6\r\nfirst\n\r\n8\r\nstopped\n\r\n0\r\n\r\n"));
    } else {
      EXPECT_THAT(received, HasSubstr("first\n"));
      // Without the zero-size chunk a client can tell that the stream was cut short and did not
      // end by itself.
      EXPECT_THAT(received, Not(EndsWith("0\r\n\r\n")));
    }
  }
  stopped.get();
}

}  // namespace
}  // namespace npc::http

namespace npc::http {
namespace {

// Browsers put an Origin on cross-site POSTs, and a foreign name that resolves to loopback still
// shows in Host, so both headers are checked. A Host passes with a loopback name and any numeric
// port or none, as with 7777 here, whereas an Origin must carry the server's real port. The suffix
// row requires the host to be compared whole, not by its beginning.
TEST_F(ServerTest, WebPagesAndForeignHostsAreRefusedBeforeTheBody) {
  start();
  // Needs the port chosen in start(), so it cannot be built any earlier.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Row> rows = {
      {"game_client", {}, 200},
      {"localhost_host", {{"Host", "localhost:7777"}}, 200},
      {"ipv6_loopback_host", {{"Host", "[::1]:7777"}}, 200},
      {"host_without_port", {{"Host", "127.0.0.1"}}, 200},
      {"own_origin", {{"Origin", own}}, 200},
      {"own_origin_by_name", {{"Origin", "http://localhost:" + std::to_string(port_)}}, 200},
      {"foreign_origin", {{"Origin", "https://evil.example"}}, 403},
      {"null_origin", {{"Origin", "null"}}, 403},
      {"origin_other_port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"rebound_host", {{"Host", "evil.example:7777"}}, 403},
      {"host_with_suffix", {{"Host", "127.0.0.1.evil.example"}}, 403},
      {"host_bad_port", {{"Host", "localhost:77x"}}, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = send_request(port_, "POST", "/echo/a", "{}", row.headers);
    EXPECT_EQ(reply.status, row.status);
  }
  // The refusal comes before the body: a huge declared body is never awaited.
  std::string answer = exchange_raw(port_,
                                    "POST /echo/a HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                                    "Content-Length: 100000\r\n\r\n",
                                    std::chrono::seconds(10));
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 403"));
}

}  // namespace
}  // namespace npc::http
