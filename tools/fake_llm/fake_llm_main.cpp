// npc-recall-fake-llm: the fake OpenAI/Ollama server as a program, so the service can run
// offline (OPENAI_BASE_URL=http://127.0.0.1:P/v1, OLLAMA_HOST=127.0.0.1:P).
//
//   npc-recall-fake-llm [--port P] [--delay-ms D] [--dimension N] [--piece-ms I]
//
// --piece-ms is the time between the pieces of a reply, streamed or not.
//
// Serves until SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "fake_llm.hpp"

namespace {

#ifdef _WIN32
volatile std::sig_atomic_t stop_requested = 0;
#endif

constexpr const char* USAGE = "usage: npc-recall-fake-llm [--port P] [--delay-ms D] [--dimension N] [--piece-ms I]\n";

// Parses a whole decimal number in [min, max]; exits with the usage text otherwise.
long parse_option(std::string_view name, const char* value, long min, long max) {
  char* end = nullptr;
  const long number = value == nullptr ? 0 : std::strtol(value, &end, 10);
  if (value == nullptr || *value == '\0' || *end != '\0' || number < min || number > max) {
    std::cerr << "npc-recall-fake-llm: " << name << " needs a number from " << min << " to " << max << "\n" << USAGE;
    std::exit(2);
  }
  return number;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 8089, delay_ms = 0, dimension = 1536, piece_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--port") {
      port = parse_option(option, value, 0, 65535);
    } else if (option == "--delay-ms") {
      delay_ms = parse_option(option, value, 0, 3600000);
    } else if (option == "--piece-ms") {
      piece_ms = parse_option(option, value, 0, 3600000);
    } else if (option == "--dimension") {
      dimension = parse_option(option, value, 1, 65536);
    } else {
      std::cerr << "npc-recall-fake-llm: unknown option " << option << "\n" << USAGE;
      return 2;
    }
    ++i;
  }

#ifdef _WIN32
  // Ctrl+C and Ctrl+Break arrive as signals on a thread of their own; the main thread polls.
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
#else
  // Block the stop signals before any thread starts, so every thread inherits the mask and
  // only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

  try {
    npc::testing::FakeLlmServer server(static_cast<unsigned short>(port), std::chrono::milliseconds(delay_ms),
                                       static_cast<int>(dimension));
    server.set_recording(false);
    server.set_piece_interval(std::chrono::milliseconds(piece_ms));
    std::cout << "npc-recall-fake-llm listening on http://127.0.0.1:" << server.port() << std::endl;
#ifdef _WIN32
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#else
    int received = 0;
    sigwait(&stop_signals, &received);
#endif
  } catch (const std::exception& e) {
    std::cerr << "npc-recall-fake-llm: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
