// npc-recall-fake-llm: the fake OpenAI/Ollama server as a program, so the service can run
// offline (OPENAI_BASE_URL=http://127.0.0.1:P/v1, OLLAMA_HOST=127.0.0.1:P).
//
//   npc-recall-fake-llm [--port P] [--delay-ms D] [--dimension N] [--piece-ms I] | --help | --version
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

#ifndef NPC_RECALL_VERSION
#define NPC_RECALL_VERSION "unknown"
#endif

namespace {

#ifdef _WIN32
volatile std::sig_atomic_t stop_requested = 0;
#endif

constexpr const char* USAGE =
    "usage: npc-recall-fake-llm [--port P] [--delay-ms D] [--dimension N] [--piece-ms I]\n"
    "       npc-recall-fake-llm --help | --version\n";

constexpr const char* HELP =
    "\n"
    "An offline stand-in for the OpenAI API and Ollama, for trying npc-recall without a key or\n"
    "a model: start it, then the service with OPENAI_BASE_URL=http://127.0.0.1:P/v1 and\n"
    "OLLAMA_HOST=127.0.0.1:P. Its analyses are derived from the text, its embeddings put texts\n"
    "that share words near each other, and its reply quotes the player's line back:\n"
    "(stand-in reply) You said: \"...\"\n"
    "\n"
    "  --port P       the loopback port to listen on (default 8089; 0 picks a free one)\n"
    "  --delay-ms D   how long every answer waits, in milliseconds (default 0)\n"
    "  --dimension N  the length of the embeddings (default 1536, as text-embedding-3-small)\n"
    "  --piece-ms I   the time between the pieces of a reply, streamed or not (default 0)\n"
    "\n"
    "It prints the address it listens on, then serves until SIGINT or SIGTERM.\n";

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
    if (option == "--help" || option == "-h") {
      std::cout << USAGE << HELP;
      return 0;
    }
    if (option == "--version") {
      std::cout << "npc-recall-fake-llm " NPC_RECALL_VERSION "\n";
      return 0;
    }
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
