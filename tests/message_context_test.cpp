// The message context as a client of /prompt sees it: the memories retrieved for the line, the
// two or three analyses started together, their console lines, and what one failed analysis
// does to the request.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "text/schemas.hpp"
#include "dialogue_helpers.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using std::chrono::milliseconds;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Lets callers through only once `expected` of them have arrived, or when `timeout` runs out.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}
  // True when all `expected` arrived within `timeout` of this caller's arrival.
  bool arrive_and_wait(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_here_.notify_all();
    return all_here_.wait_for(lock, timeout, [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
};

// Standard output redirected into a file that can be read while the service keeps writing.
class ConsoleTap {
 public:
  explicit ConsoleTap(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    const int fd = ::open(file_.string().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~ConsoleTap() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Polls until `part` occurs `count` times; false when `timeout` passes first.
  bool wait_for(const std::string& part, std::size_t count, milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_of(text(), part) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// The metadata of a stored memory as one-line JSON, for metadata of ASCII texts and integers.
std::string one_line(const Json& metadata) {
  std::string out = "{";
  for (const auto& [name, value] : metadata.items()) {
    if (out.size() > 1) out += ", ";
    out += "\"" + name + "\": " + (value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump());
  }
  return out + "}";
}

class MessageContextTest : public ServiceFixture {
 protected:
  void TearDown() override {
    gate_->open();  // never leave a fake handler waiting while the fake shuts down
    ServiceFixture::TearDown();
  }

  std::vector<RecordedRequest> analyses() const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : fake_->requests_to("/v1/chat/completions"))
      if (!analysis_of(request).empty()) found.push_back(request);
    return found;
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(MessageContextTest, EmptyStoreLogsOnceAndStillAnalysesTheEmptyMemoryText) {
  ::testing::internal::CaptureStderr();
  TestReply reply = post("/prompt/p/n", prompt_body("Where is the old mill?", true));
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["context"]["memory_docs"], Json::array());
  EXPECT_EQ(count_of(err, "No memories found."), 1u) << err;

  std::map<std::string, std::string> sent;
  for (const RecordedRequest& request : analyses()) sent[analysis_of(request)] = user_text(request);
  EXPECT_THAT(sent, ElementsAre(std::pair<const std::string, std::string>("insights", "Message: "),
                                std::pair<const std::string, std::string>("metadata", "Message: Where is the old mill?"),
                                std::pair<const std::string, std::string>("style", "Message: ")));
}

TEST_F(MessageContextTest, SevenMemoriesGiveTheFiveNearestFirstToBothMemoryAnalyses) {
  const std::string query = "where is the old mill by the river";
  const std::vector<std::string> lines = {
      "bring me bread",  "the old mill by the river", "the river runs cold", "dragons fly at dawn",
      "the old mill by the river is where we met",   "the old mill burned",  "where did you go",
  };
  for (const std::string& line : lines) ASSERT_EQ(post("/save/p/n", save_body(line)).status, 200);

  // The nearest five under the fake's embeddings, which the fixture makes clearly ordered.
  const auto query_vector = FakeLlmServer::embed_text(query, 64);
  std::vector<std::pair<double, std::string>> ranked;
  for (const std::string& line : lines) ranked.emplace_back(cosine(query_vector, FakeLlmServer::embed_text(line, 64)), line);
  std::sort(ranked.rbegin(), ranked.rend());
  for (std::size_t i = 0; i < 5; ++i) ASSERT_GT(ranked[i].first, ranked[i + 1].first + 1e-6) << ranked[i].second;
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < 5; ++i) nearest.push_back(ranked[i].second);

  ::testing::internal::CaptureStderr();
  TestReply reply = post("/prompt/p/n", prompt_body(query, false));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(err, Not(HasSubstr("No memories found.")));

  const Json docs = reply.json()["context"]["memory_docs"];
  std::vector<std::string> returned;
  for (const Json& doc : docs) returned.push_back(doc["page_content"]);
  EXPECT_THAT(returned, ElementsAreArray(nearest));

  // Both memory analyses read the same memory text, written from the docs in that order.
  std::string memory_text;
  for (const Json& doc : docs) {
    if (!memory_text.empty()) memory_text += "\n\n";
    memory_text += "Memory: " + doc["page_content"].get<std::string>() + "\nMetadata: " + one_line(doc["metadata"]);
  }
  std::map<std::string, std::string> sent;
  for (const RecordedRequest& request : analyses()) {
    if (user_text(request).rfind("Message: Memory: ", 0) == 0) sent[analysis_of(request)] = user_text(request);
  }
  EXPECT_EQ(sent["insights"], "Message: " + memory_text);
  EXPECT_EQ(sent["style"], "Message: " + memory_text);
}

struct StartCase {
  const char* name;
  bool save;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AnalysesStart : public MessageContextTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(AnalysesStart, AllStartTogetherInOrderBeforeAnyResultLine) {
  const bool save = GetParam().save;
  const std::size_t count = save ? 3 : 2;
  // Every analysis is held until all of them have reached the fake, then answered with text
  // that does not parse, so each one reports its result on the console.
  auto rendezvous = std::make_shared<Rendezvous>(count);
  auto timed_out = std::make_shared<std::atomic<int>>(0);
  fake_->on_chat([rendezvous, timed_out](const RecordedRequest&) {
    if (!rendezvous->arrive_and_wait(milliseconds(5000))) ++*timed_out;
    return FakeLlmServer::chat_answer("not a record");
  });
  const std::string line = "Where is the old mill?";

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/prompt/p/n", prompt_body(line, save));
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(*timed_out, 0) << "the analyses were not all in flight together";
  std::vector<std::string> kinds;
  for (const RecordedRequest& request : analyses()) kinds.push_back(analysis_of(request));
  if (save)
    EXPECT_THAT(kinds, UnorderedElementsAre("insights", "style", "metadata"));
  else
    EXPECT_THAT(kinds, UnorderedElementsAre("insights", "style"));

  // The start groups come first, in the order insights, style, metadata; the result lines after.
  std::string starts = start_lines("", MemoryInsightsSchema()) + start_lines("", SpeechStyleSchema());
  if (save) starts += start_lines(line, VectorMetadataSchema());
  EXPECT_EQ(out.rfind(starts, 0), 0u) << out;
  EXPECT_EQ(count_of(out, "Received message for metadata extraction: "), count);
  EXPECT_EQ(count_of(out, "Structured metadata parse error: "), count);

  const Json context = reply.json()["context"];
  EXPECT_EQ(context["metadata"], save ? Json::object() : Json(nullptr));
  EXPECT_EQ(context["memory_metadata"], Json::object());
  EXPECT_EQ(context["intonation_metadata"], Json::object());
  EXPECT_EQ(stored("p_n"), save ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(SaveFlag, AnalysesStart,
                         ::testing::Values(StartCase{"save_false", false}, StartCase{"save_true", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageContextTest, ContextHasNineMembersInOrderWithTheRequestValuesUnchanged) {
  Json body = prompt_body("Where is the old mill?", true);
  body["system_reaction_prompt"] = "You are {Mara}.";
  body["scene_context"] = Json::parse(R"({"place": "tavern", "hour": 22})");

  TestReply reply = post("/prompt/Ann/Mara", body);

  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json context = reply.json()["context"];
  EXPECT_THAT(keys(context), ElementsAre("player_id", "npc_id", "system_reaction_prompt", "scene_context", "message",
                                         "metadata", "memory_metadata", "intonation_metadata", "memory_docs"));
  EXPECT_EQ(context["player_id"], "Ann");
  EXPECT_EQ(context["npc_id"], "Mara");
  EXPECT_EQ(context["system_reaction_prompt"], "You are {Mara}.");
  EXPECT_EQ(context["scene_context"].dump(), R"({"place":"tavern","hour":22})");
  EXPECT_EQ(context["message"], "Where is the old mill?");
  EXPECT_THAT(keys(context["metadata"]), ElementsAre("emotion", "importance", "type", "tags"));
  EXPECT_THAT(keys(context["memory_metadata"]), ElementsAre("summary", "facts", "interpretations"));
  EXPECT_THAT(keys(context["intonation_metadata"]),
              ElementsAre("tone", "delivery", "personality_overlay", "situational_modifier"));
  EXPECT_EQ(context["memory_docs"], Json::array());
}

TEST_F(MessageContextTest, AnalysesOfConcurrentRequestsAreInFlightTogether) {
  // Three previews without saving: six analyses, none answered before all six reached the fake.
  // A serving thread held by any one request's wait would keep the others from starting theirs.
  auto rendezvous = std::make_shared<Rendezvous>(6);
  auto timed_out = std::make_shared<std::atomic<int>>(0);
  fake_->on_chat([rendezvous, timed_out](const RecordedRequest&) -> std::optional<FakeReply> {
    if (!rendezvous->arrive_and_wait(milliseconds(5000))) ++*timed_out;
    return std::nullopt;
  });

  std::vector<int> statuses(3, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([this, i, &statuses] {
      statuses[i] = post("/prompt/p" + std::to_string(i) + "/n", prompt_body("Where is the old mill?", false)).status;
    });
  }
  for (std::thread& client : clients) client.join();

  EXPECT_THAT(statuses, ElementsAre(200, 200, 200));
  EXPECT_EQ(*timed_out, 0) << "the six analyses were not all in flight together";
  EXPECT_EQ(analyses().size(), 6u);
}

TEST_F(MessageContextTest, OneFailedAnalysisFailsTheRequestWhileTheOthersRunToTheirEnd) {
  auto answered_others = std::make_shared<std::atomic<int>>(0);
  fake_->on_chat([gate = gate_, answered_others](const RecordedRequest& request) -> std::optional<FakeReply> {
    if (analysis_of(request) == "style") return FakeLlmServer::error_answer(400, "invalid_request_error");
    gate->wait(milliseconds(5000));
    ++*answered_others;
    return FakeLlmServer::chat_answer("not a record");
  });
  const std::string line = "Where is the old mill?";

  ConsoleTap console(work_dir_ / "console.txt");
  TestReply reply = post("/prompt/p/n", prompt_body(line, true));

  EXPECT_EQ(reply.status, 500);
  // The failure was known, and answered, while the other two were still waiting for the fake.
  EXPECT_EQ(*answered_others, 0);
  ASSERT_TRUE(fake_->wait_for_requests(4, milliseconds(5000)));  // the search's embedding and three analyses
  gate_->open();
  EXPECT_TRUE(console.wait_for("Structured metadata parse error: ", 2, milliseconds(5000))) << console.text();
  const std::string out = console.text();
  EXPECT_EQ(out.rfind(start_lines("", MemoryInsightsSchema()) + start_lines("", SpeechStyleSchema()) +
                          start_lines(line, VectorMetadataSchema()),
                      0),
            0u)
      << out;
  EXPECT_THAT(out, HasSubstr("\nInput message: " + line + "\n"));  // the metadata analysis finished too
  EXPECT_EQ(stored("p_n"), 0u);
}

}  // namespace
}  // namespace npc::testing
