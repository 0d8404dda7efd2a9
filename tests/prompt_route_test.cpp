// POST /prompt end to end: the filled reply prompt byte for byte, the response's two members,
// the refused response source, and what a saved line does to the next preview.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialogue_helpers.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The user text of the reply prompt, with its empty lines and eight-space indents.
std::string reply_user_text(const std::string& player, const std::string& npc, const std::string& scene,
                            const std::string& memory, const std::string& intonation, const std::string& message) {
  const std::string next = "\n\n        ";
  return "Player Name: " + player + next + "NPC Name: " + npc + next + "Scene Context: " + scene + next +
         "Memory Data: " + memory + next + "Intonation Data: " + intonation + next +
         "Current Player Message: " + message;
}

struct RenderCase {
  const char* name;
  Json scene_context;
  std::string insights_answer;  // content of the MemoryInsights answer
  std::string style_answer;     // content of the NPCSpeechStyle answer
  std::string scene_text;       // how the scene is written into the prompt
  std::string memory_text;
  std::string intonation_text;
};
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class PromptRender : public ServiceFixture, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(PromptRender, ReplyPromptIsFilledByteForByte) {
  const RenderCase& c = GetParam();
  fake_->on_chat([c](const RecordedRequest& request) -> std::optional<FakeReply> {
    const std::string kind = analysis_of(request);
    if (kind == "insights") return FakeLlmServer::chat_answer(c.insights_answer);
    if (kind == "style") return FakeLlmServer::chat_answer(c.style_answer);
    return std::nullopt;
  });
  Json body = prompt_body("Where is the old mill?", false);
  body["system_reaction_prompt"] = "You are {Mara}, a miller.\n  Speak plainly.";
  body["scene_context"] = c.scene_context;

  TestReply reply = post("/prompt/Ann/Mara", body);

  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = reply.json();
  EXPECT_THAT(keys(answer), ElementsAre("reaction_prompt", "context"));
  const Json& prompt = answer["reaction_prompt"];
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[0]["role"], "system");
  EXPECT_EQ(prompt[0]["content"], "You are {Mara}, a miller.\n  Speak plainly.");
  EXPECT_EQ(prompt[1]["role"], "user");
  EXPECT_EQ(prompt[1]["content"].get<std::string>(),
            reply_user_text("Ann", "Mara", c.scene_text, c.memory_text, c.intonation_text, "Where is the old mill?"));

  // A preview contacts no response model: every chat request is one of the analyses.
  EXPECT_TRUE(fake_->requests_to("/api/generate").empty());
  for (const RecordedRequest& request : fake_->requests_to("/v1/chat/completions"))
    EXPECT_NE(analysis_of(request), "") << request.body;
}

const std::string STYLE_EXAMPLE =
    R"({"tone": "neutral", "delivery": "even and steady", "personality_overlay": "slightly formal",)"
    R"( "situational_modifier": "a bit colder than usual after a recent betrayal"})";
const std::string STYLE_EXAMPLE_LITERAL =
    "{'tone': 'neutral', 'delivery': 'even and steady', 'personality_overlay': 'slightly formal', "
    "'situational_modifier': 'a bit colder than usual after a recent betrayal'}";
const std::string INSIGHTS =
    R"({"summary": "The player's debt is unpaid.", "facts": ["Owes 5 gold", "Came at dawn"], "interpretations": ["Mara is wary"]})";
const std::string INSIGHTS_LITERAL =
    "{'summary': \"The player's debt is unpaid.\", 'facts': ['Owes 5 gold', 'Came at dawn'], "
    "'interpretations': ['Mara is wary']}";

INSTANTIATE_TEST_SUITE_P(
    Values, PromptRender,
    ::testing::Values(
        // A scene given as text goes in as it is, its no-break space included.
        RenderCase{"text_scene_and_parsed_analyses", "A windy hill\u00a0at dusk.", INSIGHTS, STYLE_EXAMPLE,
                   "A windy hill\u00a0at dusk.", INSIGHTS_LITERAL, STYLE_EXAMPLE_LITERAL},
        RenderCase{"object_scene_and_unparsed_insights", Json::parse(R"({"place": "tavern", "hour": 22})"),
                   "no record here", STYLE_EXAMPLE, "{'place': 'tavern', 'hour': 22}", "{}", STYLE_EXAMPLE_LITERAL},
        // Inside a mapping: both quote kinds, a typographic apostrophe, a no-break space, a line feed.
        RenderCase{"quoting_inside_the_literal_style", "A windy hill.", INSIGHTS,
                   "{\"tone\": \"It's \\\"odd\\\"\", \"delivery\": \"quiet\u00a0and low\", "
                   "\"personality_overlay\": \"Mara\u2019s way\", \"situational_modifier\": \"one\\ntwo\"}",
                   "A windy hill.", INSIGHTS_LITERAL,
                   "{'tone': 'It\\'s \"odd\"', 'delivery': 'quiet\\xa0and low', "
                   "'personality_overlay': 'Mara\u2019s way', 'situational_modifier': 'one\\ntwo'}"},
        RenderCase{"unparsed_style", "A windy hill.", INSIGHTS, "{}", "A windy hill.", INSIGHTS_LITERAL, "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

class PromptRoute : public ServiceFixture {};

TEST_F(PromptRoute, UnknownResponseSourceFailsAfterThePairIsOpenedAndStoresNothing) {
  Json body = prompt_body("Where is the old mill?", true);
  body["metadata"] = sources("openai", "gpt");

  ::testing::internal::CaptureStderr();
  TestReply reply = post("/prompt/p/n", body);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(err, HasSubstr("Unsupported LLM source: gpt"));
  EXPECT_TRUE(pair_exists("p_n"));
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 1u);
  EXPECT_TRUE(fake_->requests().empty());  // no search, no analysis
  EXPECT_EQ(stored("p_n"), 0u);
}

TEST_F(PromptRoute, SavedLineIsFoundByTheNextPreviewButNeverByItsOwn) {
  Json body = prompt_body("Where is the old mill?", true);
  body["speaker"] = "Old Tom";

  TestReply first = post("/prompt/p/n", body);
  TestReply second = post("/prompt/p/n", body);

  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const Json first_context = first.json()["context"];
  const Json second_context = second.json()["context"];
  EXPECT_EQ(first_context["memory_docs"], Json::array());
  ASSERT_EQ(second_context["memory_docs"].size(), 1u);
  const Json remembered = second_context["memory_docs"][0];
  EXPECT_EQ(remembered["page_content"], "Where is the old mill?");
  EXPECT_EQ(remembered["metadata"]["speaker"], "Old Tom");
  // The stored line carries the metadata that its own context's analysis gave.
  for (const char* member : {"emotion", "importance", "type", "tags"})
    EXPECT_EQ(remembered["metadata"][member], first_context["metadata"][member]) << member;
  EXPECT_EQ(stored("p_n"), 2u);
}

}  // namespace
}  // namespace npc::testing
