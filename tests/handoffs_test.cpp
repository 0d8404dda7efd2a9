// Hand-offs between thread groups per dialogue route: each is a post to another group and
// usually a thread's wake-up, so a route that starts making more of them has grown a bounce
// (a result sent back to the loop only to be sent on again, an extra worker hop). Each request
// runs alone, so the process-wide count's difference across it is that request's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "clients/http/async_http.hpp"
#include "service_fixture.hpp"
#include "threads/handoffs.hpp"

namespace npc::testing {
namespace {

class Handoffs : public ServiceFixture {
 protected:
  // Posts `body` to `target` and returns the hand-offs it made; the answer must be a 200.
  // `answer`, when given, receives the answer's body.
  std::uint64_t handoffs_of(const std::string& target, const Json& body, std::string* answer = nullptr) {
    const std::uint64_t before = handoffs_so_far();
    const TestReply reply = post(target, body);
    const std::uint64_t made = handoffs_so_far() - before;
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    if (answer != nullptr) *answer = reply.body;
    return made;
  }
};

struct RouteCase {
  const char* name;
  const char* route;  // before the pair's "/p/n"
  const char* suffix;  // after it
  Json body;
  std::uint64_t at_most;  // with the pair's store already open
  std::uint64_t per_event;  // more for each event of a streamed answer
  std::uint64_t at_most_shared;  // the same where every model call goes to a shared driver
  std::uint64_t per_event_shared;
};

// The events of a streamed answer: each ends with a blank line.
std::uint64_t events_in(const std::string& stream) {
  std::uint64_t events = 0;
  for (std::size_t at = stream.find("\n\n"); at != std::string::npos; at = stream.find("\n\n", at + 2)) ++events;
  return events;
}

TEST_F(Handoffs, EachRouteStaysWithinItsHandoffs) {
  // A request's start away from the serving thread and its answer's return are two; a model
  // call awaited on a pipeline loop is sent and received by that loop, so it is none, and a
  // loop's durable commit is a round trip to the workers. A streamed reply adds, for each
  // event, at most a wait on either side of the answer's queue; how many of those happen
  // depends on timing. Where the shared drivers carry every call (Windows), each call is two,
  // each event may add the driver's handing over of its bytes, and /save runs on the workers,
  // committing where it is.
  const RouteCase cases[] = {
      {"save", "/save", "", save_body(), 4, 0, 6, 0},
      {"prompt without saving", "/prompt", "", prompt_body("Where is the old mill?", false), 2, 0, 8, 0},
      {"prompt with save", "/prompt", "", prompt_body(), 4, 0, 14, 0},
      {"chat without saving", "/chat", "", chat_body("Where is the old mill?", false), 2, 0, 10, 0},
      {"chat with save", "/chat", "", chat_body(), 6, 0, 22, 0},
      {"streamed chat with save", "/chat", "/stream", chat_body(), 6, 2, 22, 3},
  };
  // Opens the pair's store, so that the cases measure a pair already open.
  ASSERT_EQ(post("/save/p/n", save_body()).status, 200);
  for (const RouteCase& c : cases) {
    std::string answer;
    const std::uint64_t made = handoffs_of(std::string(c.route) + "/p/n" + c.suffix, c.body, &answer);
    const bool hosted = AsyncHttp::LOOPS_DRIVE_THEIR_CALLS;
    const std::uint64_t per_event = hosted ? c.per_event : c.per_event_shared;
    const std::uint64_t events = per_event == 0 ? 0 : events_in(answer);
    std::cout << c.name << ": " << made << " hand-offs" << (events ? " for " + std::to_string(events) + " events" : "")
              << "\n";
    EXPECT_LE(made, (hosted ? c.at_most : c.at_most_shared) + per_event * events) << c.name;
  }
}

TEST_F(Handoffs, OpeningAPairsStoreCostsNoMoreThanOneRoundTripToTheWorkers) {
  // The open blocks on the file: a loop sends it to a worker and back, while /save on a worker
  // (where the shared drivers carry every call) opens in place. A store already open is taken
  // where the request runs.
  const std::uint64_t first_save = handoffs_of("/save/p/saved", save_body());
  const std::uint64_t next_save = handoffs_of("/save/p/saved", save_body());
  const std::uint64_t first_chat = handoffs_of("/chat/p/chatted", chat_body());
  const std::uint64_t next_chat = handoffs_of("/chat/p/chatted", chat_body());
  std::cout << "save to a pair not open: " << first_save << " hand-offs, then " << next_save << "\n";
  std::cout << "chat with save to a pair not open: " << first_chat << " hand-offs, then " << next_chat << "\n";
  EXPECT_LE(first_save, next_save + (AsyncHttp::LOOPS_DRIVE_THEIR_CALLS ? 2 : 0));
  EXPECT_LE(first_chat, next_chat + 2);
}

}  // namespace
}  // namespace npc::testing
