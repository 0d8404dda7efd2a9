// npc-recall-stream-bench: how soon the NPC starts speaking. It starts the model stand-in
// (a delay per call and a time between the pieces of a reply) and the real service, then plays
// turns one at a time, alternating POST /chat with save and its streamed form, and reports the
// time to /chat's answer, to the stream's first reply byte and to its final event, with their
// ratios to the calls that must come before each.
//
//   npc-recall-stream-bench [--service PATH] [--turns N] [--delay-ms D] [--piece-ms I]
//                           [--source llama|openai]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "latency_stats.hpp"
#include "route_variant.hpp"
#include "service_harness.hpp"

namespace npc::load {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct StreamBenchOptions {
  fs::path service = "build/npc-recall";
  int turns = 40;
  int delay_ms = 50;
  int piece_ms = 20;
  std::string source = "llama";
};

// The times of one request, in milliseconds from its last byte sent: its first reply piece and
// its end (for /chat both are the whole answer).
struct Timed {
  double first_piece = 0;
  double end = 0;
  std::size_t pieces = 0;  // of a stream: its piece events
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends one POST on a fresh connection and reads the answer to its end. `first_mark` is the
// text whose arrival counts as the first reply byte; `end_mark` the one that ends the turn
// (empty: the connection's end).
Timed timed_post(const std::string& target, const std::string& body, std::string_view first_mark,
                 std::string_view end_mark) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(SERVICE_ADDRESS), SERVICE_PORT));
  socket.set_option(asio::ip::tcp::no_delay(true));
  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:7777\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request));
  const auto sent = Clock::now();
  Timed timed;
  bool first_seen = false;
  std::string received;
  char chunk[16384];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    received.append(chunk, n);
    if (!first_seen && received.find(first_mark) != std::string::npos) {
      timed.first_piece = ms_since(sent);
      first_seen = true;
    }
    if ((!end_mark.empty() && received.find(end_mark) != std::string::npos) || (end_mark.empty() && ec)) {
      timed.end = ms_since(sent);
      break;
    }
    if (ec) throw std::runtime_error("the answer to " + target + " ended early:\n" + received);
  }
  if (received.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("the answer to " + target + ":\n" + received);
  for (std::size_t at = received.find(first_mark); at != std::string::npos; at = received.find(first_mark, at + 1))
    ++timed.pieces;
  return timed;
}

StreamBenchOptions parse(int argc, char** argv) {
  StreamBenchOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("option " + std::string(option) + " needs a value");
    const std::string value = argv[++i];
    if (option == "--service") options.service = value;
    else if (option == "--turns") options.turns = std::max(1, std::stoi(value));
    else if (option == "--delay-ms") options.delay_ms = std::max(0, std::stoi(value));
    else if (option == "--piece-ms") options.piece_ms = std::max(0, std::stoi(value));
    else if (option == "--source") options.source = value;
    else throw std::invalid_argument("unknown option " + std::string(option));
  }
  return options;
}

void print_row(const char* what, const LatencySummary& summary, double baseline_ms, const char* baseline) {
  std::printf("  %-32s p50 %7.1f ms  p95 %7.1f ms   p50 / %s = %.2f\n", what, summary.p50, summary.p95, baseline,
              summary.p50 / baseline_ms);
}

int run(const StreamBenchOptions& options) {
  require_service_port_free();
  const fs::path work_dir = fs::temp_directory_path() / ("npc-stream-bench-" + std::to_string(::getpid()));
  fs::create_directories(work_dir);
  HarnessSetup setup{.service = options.service,
                     .fake_llm = options.service.parent_path() / "npc-recall-fake-llm",
                     .work_dir = work_dir,
                     .delay_ms = options.delay_ms,
                     .dimension = 1536,
                     .piece_ms = options.piece_ms};
  std::vector<double> chat_ms, first_ms, done_ms;
  std::size_t pieces = 0;
  {
    ServiceHarness harness(setup);
    const int warmup = 3;
    for (int turn = 0; turn < warmup + options.turns; ++turn) {
      const std::string body = request_body(RouteVariant::kChatSave, 0, static_cast<std::size_t>(turn), options.source).dump();
      const Timed chat = timed_post("/chat/bench-player/chat-npc", body, "\r\n\r\n{", "");
      const Timed streamed = timed_post("/chat/bench-player/stream-npc/stream", body, "event: piece", "event: done");
      if (turn < warmup) continue;
      chat_ms.push_back(chat.end);
      first_ms.push_back(streamed.first_piece);
      done_ms.push_back(streamed.end);
      pieces = streamed.pieces;
    }
  }
  std::error_code ignored;
  fs::remove_all(work_dir, ignored);

  const double call = options.delay_ms;
  const LatencySummary chat = summarise(chat_ms), first = summarise(first_ms), done = summarise(done_ms);
  std::printf("npc-recall stream benchmark: %d turns of each, one at a time, reply source %s,\n"
              "stand-in delay %d ms per call, %d ms between reply pieces\n\n",
              options.turns, options.source.c_str(), options.delay_ms, options.piece_ms);
  // The reply is one call whose last piece comes (pieces - 1) intervals after its first, streamed
  // or not: /chat's six calls in a row take that much longer.
  const double writing = static_cast<double>(pieces > 0 ? pieces - 1 : 0) * options.piece_ms;
  std::printf("  the reply: %zu pieces, so its call takes %.0f ms + %.0f ms of writing\n\n", pieces, call, writing);
  print_row("/chat save=true: answer", chat, 6 * call + writing, "6 calls + writing");
  print_row("/chat/.../stream: first piece", first, 3 * call, "3 calls");
  print_row("/chat/.../stream: done event", done, chat.p50, "/chat p50");
  std::printf("\n  first piece p50 / /chat answer p50 = %.2f\n", first.p50 / chat.p50);
  return 0;
}

}  // namespace
}  // namespace npc::load

int main(int argc, char** argv) {
  try {
    return npc::load::run(npc::load::parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "npc-recall-stream-bench: " << e.what() << "\n";
    return 1;
  }
}
