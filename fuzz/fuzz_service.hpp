#pragma once
// The surroundings shared by the fuzz targets that drive the dialogue service: a private
// working directory, the fake model server, the service set up once, and the checks and the
// reset that run after every input.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fake_llm.hpp"

namespace npc::fuzz {

// Writes "fuzz check failed: " and `what` to standard error and aborts, so that libFuzzer (or
// the corpus replay) reports the input as a finding.
[[noreturn]] void fail(std::string_view what);

// Writes `what` to standard error when the environment sets NPC_FUZZ_VERBOSE.
void note(std::string_view what);

// Writes the message of `failure` to standard error when the environment sets NPC_FUZZ_VERBOSE.
void note_failure(const std::exception_ptr& failure);

// Makes the service's surroundings on the first call and returns the fake model server; later
// calls return the same server. The surroundings, kept until the process exits:
//   - a fresh directory <root>/work (under /dev/shm when it exists, so that the stores' disk
//     syncs cost nothing), which becomes the working directory; <root> is removed at exit;
//   - standard output appended to <root>/console.txt, so that console lines can be counted;
//   - the "log" logger silenced (every refused input would log a line) unless the environment
//     sets NPC_FUZZ_VERBOSE;
//   - a FakeLlmServer on an ephemeral port, not recording, that OPENAI_BASE_URL and
//     OLLAMA_HOST point at;
//   - the dialogue service set up with a test key, as start-up does.
// Not thread-safe: call it from the fuzzing thread only.
testing::FakeLlmServer& service();

// The number of bytes the service has written to standard output so far.
std::size_t console_size();

// Aborts through fail() unless the working directory holds nothing but ./vector_stores, every
// entry of ./vector_stores is a pair directory that holds no directory of its own, and <root>
// holds nothing but work/ and console.txt: a request may create its pair directory and nothing
// else.
void check_tree();

// Forgets the scripted fake answers, closes every open pair store and removes every pair
// directory, so that the next input meets the service as it was just after set-up. Must not be
// called while a request is in progress.
void reset_service();

// Runs `task` on a new io_context on this thread until the task and everything it started
// (worker-pool calls, sibling tasks left running after a failure) have finished. Returns the
// exception the task ended with, or nullptr; stores the task's value in `*result` when it
// succeeded and `result` is not null.
template <class T>
std::exception_ptr run_task(boost::asio::awaitable<T> task, T* result);

}  // namespace npc::fuzz

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace npc::fuzz {

template <class T>
std::exception_ptr run_task(boost::asio::awaitable<T> task, T* result) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e && result) *result = std::move(value);
  });
  ioc.run();
  return failure;
}

}  // namespace npc::fuzz
