// POST /save end to end against the fake model server: the four-member answer, the stored
// memory with its six metadata members, the defaults after a malformed answer, and what a
// failed extraction or embedding leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "text/schemas.hpp"
#include "dialogue_helpers.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The two lines every extraction of `message` with the VectorMetadata record starts with.
std::string metadata_start_lines(const std::string& message) {
  return "Received message for metadata extraction: " + message + "\nParser format instructions: " +
         VectorMetadataSchema().format_instructions + "\n";
}

// YYYY-MM-DDTHH:MM:SS, with a point and six digits unless the microseconds are 0.
bool is_timestamp(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  return std::regex_match(text, form);
}

// Answers every JSON-mode request with `content` (null when absent).
void answer_extractions_with(FakeLlmServer& fake, std::optional<std::string> content) {
  fake.on_chat([content](const RecordedRequest&) { return FakeLlmServer::chat_answer(content); });
}

class SaveRoute : public ServiceFixture {
 protected:
  // The pair's memories nearest to `query`, read back from the store itself.
  static std::vector<MemoryDoc> memories(const std::string& key, const std::string& query) {
    return search(key, query, 10);
  }
};

TEST_F(SaveRoute, AnswersWithTheExtractedMetadataAndTheStoredDoc) {
  // Fields out of order and one extra member: the answer's mapping is the record's, in order.
  answer_extractions_with(*fake_,
                          R"({"tags": "quest, key", "confidence": 0.9, "type": "statement", "importance": 4,)"
                          R"( "emotion": "curious"})");
  Json body = save_body("I found a rusty key.");
  body["speaker"] = "Ann the Bold";
  body["save"] = false;  // this route has no save flag: it always stores

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/save/p/n", body);
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = reply.json();
  EXPECT_THAT(keys(answer), ElementsAre("status", "message", "metadata", "doc"));
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["message"], "Memory saved successfully.");
  EXPECT_EQ(answer["metadata"].dump(),
            R"({"emotion":"curious","importance":4,"type":"statement","tags":"quest, key"})");

  const Json& doc = answer["doc"];
  EXPECT_EQ(doc["page_content"], "I found a rusty key.");
  EXPECT_THAT(keys(doc["metadata"]), ElementsAre("speaker", "timestamp", "emotion", "importance", "type", "tags"));
  EXPECT_EQ(doc["metadata"]["speaker"], "Ann the Bold");
  EXPECT_TRUE(is_timestamp(doc["metadata"]["timestamp"].get<std::string>())) << doc["metadata"]["timestamp"];
  EXPECT_EQ(doc["metadata"]["emotion"], "curious");
  EXPECT_EQ(doc["metadata"]["importance"], 4);
  EXPECT_TRUE(doc["metadata"]["importance"].is_number_integer());
  EXPECT_EQ(doc["metadata"]["type"], "statement");
  EXPECT_EQ(doc["metadata"]["tags"], "quest, key");

  // Only the extraction's two lines are printed, and no memories are retrieved: one JSON-mode
  // request, then the single embedding of the stored line.
  EXPECT_EQ(out, metadata_start_lines("I found a rusty key."));
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[1].target, "/v1/embeddings");
  EXPECT_EQ(requests[1].json()["input"], "I found a rusty key.");

  // The store holds exactly the doc that was returned.
  const std::vector<MemoryDoc> stored_docs = memories("p_n", "rusty key");
  ASSERT_EQ(stored_docs.size(), 1u);
  EXPECT_EQ(to_json(stored_docs[0]), doc);
}

struct MalformedCase {
  const char* name;
  std::optional<std::string> content;
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class SaveMalformedAnswer : public SaveRoute, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(SaveMalformedAnswer, StoresTheFourDefaultsAndStillSucceeds) {
  answer_extractions_with(*fake_, GetParam().content);

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/save/p/n", save_body("The bridge is out."));
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = reply.json();
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["metadata"], Json::object());
  const Json& metadata = answer["doc"]["metadata"];
  EXPECT_THAT(keys(metadata), ElementsAre("speaker", "timestamp", "emotion", "importance", "type", "tags"));
  EXPECT_EQ(metadata["speaker"], "player");
  // Nothing of a partly valid answer survives.
  EXPECT_EQ(metadata["emotion"], "neutral");
  EXPECT_EQ(metadata["importance"], 3);
  EXPECT_EQ(metadata["type"], "unknown");
  EXPECT_EQ(metadata["tags"], "none");
  EXPECT_EQ(to_json(memories("p_n", "bridge").at(0)), answer["doc"]);

  EXPECT_EQ(out.rfind(metadata_start_lines("The bridge is out.") + "Structured metadata parse error: ", 0), 0u) << out;
  EXPECT_THAT(out, HasSubstr("\nInput message: The bridge is out.\nRaw LLM output:\n "));
  EXPECT_EQ(fake_->requests_to("/v1/chat/completions").size(), 1u);  // never asked again
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SaveMalformedAnswer,
    ::testing::Values(MalformedCase{"not_json", "The emotion is curious."},
                      MalformedCase{"null_content", std::nullopt},
                      MalformedCase{"importance_is_a_word",
                                    R"({"emotion": "sad", "importance": "high", "type": "statement", "tags": "x"})"},
                      MalformedCase{"tags_as_list",
                                    R"({"emotion": "sad", "importance": 2, "type": "statement", "tags": ["x"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveRoute, ExtractionFailureStoresNothingButKeepsThePairDirectory) {
  fake_->on_chat([](const RecordedRequest&) { return FakeLlmServer::error_answer(401, "invalid_api_key"); });

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/save/p/n", save_body("The bridge is out."));
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(out, metadata_start_lines("The bridge is out."));
  EXPECT_TRUE(pair_exists("p_n"));
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 1u);
  EXPECT_TRUE(fake_->requests_to("/v1/embeddings").empty());
  EXPECT_EQ(stored("p_n"), 0u);
}

TEST_F(SaveRoute, EmbeddingFailureStoresNothing) {
  fake_->on_embeddings([](const RecordedRequest&) { return FakeLlmServer::error_answer(400, "invalid_request_error"); });

  ::testing::internal::CaptureStdout();
  TestReply reply = post("/save/p/n", save_body("The bridge is out."));
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(out, metadata_start_lines("The bridge is out."));
  EXPECT_EQ(fake_->requests_to("/v1/embeddings").size(), 1u);
  EXPECT_TRUE(pair_exists("p_n"));
  EXPECT_EQ(stored("p_n"), 0u);
}

TEST_F(SaveRoute, SameLineTwiceIsTwoMemoriesAndTheStoreNeverFeedsTheExtraction) {
  ASSERT_EQ(post("/save/p/n", save_body("The bridge is out.")).status, 200);
  ASSERT_EQ(post("/save/p/n", save_body("The bridge is out.")).status, 200);

  EXPECT_EQ(stored("p_n"), 2u);
  const std::vector<MemoryDoc> docs = memories("p_n", "bridge");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].page_content, "The bridge is out.");
  EXPECT_EQ(docs[1].page_content, "The bridge is out.");

  // The second extraction saw the line alone, although the pair already remembered it.
  const auto extractions = fake_->requests_to("/v1/chat/completions");
  ASSERT_EQ(extractions.size(), 2u);
  EXPECT_EQ(extractions[1].json()["messages"][1]["content"], "Message: The bridge is out.");
}

TEST_F(SaveRoute, OutOfRangeImportanceAndEmptyEmotionAreStoredUnchanged) {
  answer_extractions_with(*fake_, R"({"emotion": "", "importance": 9, "type": "", "tags": ""})");

  TestReply reply = post("/save/p/n", save_body("The bridge is out."));

  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = reply.json();
  EXPECT_EQ(answer["metadata"].dump(), R"({"emotion":"","importance":9,"type":"","tags":""})");
  const std::vector<MemoryDoc> docs = memories("p_n", "bridge");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].metadata["emotion"], "");
  EXPECT_EQ(docs[0].metadata["importance"], 9);
  EXPECT_EQ(docs[0].metadata["type"], "");
  EXPECT_EQ(docs[0].metadata["tags"], "");
  EXPECT_THAT(docs[0].metadata.dump(), Not(HasSubstr("neutral")));
}

}  // namespace
}  // namespace npc::testing
