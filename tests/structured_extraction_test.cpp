// generate_json against the fake OpenAI server: the JSON-mode request as the server receives it,
// the console lines of a start and of a parse failure, and which failures are absorbed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dialogue_helpers.hpp"
#include "fake_llm.hpp"
#include "routes/pipeline/structured_extraction.hpp"
#include "text/schemas.hpp"
#include "threads/blocking_wait.hpp"

namespace npc::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The fixed instruction (180 characters) that opens every extraction's system message.
constexpr const char* JSON_GENERATOR =
    "You are a JSON generator. You only respond with valid JSON structures. Do not include any text outside the "
    "JSON block. Extract metadata from the player message in JSON format ONLY.";

// Keeps the schema's own order, which the request test then requires of the result's members.
std::vector<std::string> field_names(const RecordSchema& schema) {
  std::vector<std::string> names;
  for (const FieldDef& field : schema.record.fields) names.push_back(field.name);
  return names;
}

class StructuredExtraction : public ::testing::Test {
 protected:
  // Runs one extraction to its end on a private event loop; rethrows its failure.
  Json extract(const RecordSchema& schema, const std::string& message) {
    // Failures pass through unchanged; extract_printing is where they are caught.
    return blocking_wait(generate_json(client_, schema, message));
  }

  // Captures standard output around one extraction; `failed` tells whether it threw.
  std::string extract_printing(const RecordSchema& schema, const std::string& message, Json* result,
                               bool* failed = nullptr) {
    ::testing::internal::CaptureStdout();
    bool threw = false;
    // Nothing may escape between the start of the capture and its end, or standard output would
    // stay captured for the tests that follow.
    try {
      *result = extract(schema, message);
    } catch (const std::exception&) {
      threw = true;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // Without `failed` a throw goes unreported here, and the caller sees it only as a `*result`
    // left as it was.
    if (failed) *failed = threw;
    return out;
  }

  // Must stay declared before `client_`, whose initializer asks it for the URL. Members are
  // destroyed in reverse order, so the server also outlives the client.
  FakeLlmServer fake_;
  OpenAIClient client_{"sk-test-key-0123456789", fake_.openai_base_url()};
};

struct RequestCase {
  const char* name;
  // A function rather than a reference, so the schema is fetched when the test runs and not when
  // the cases are listed.
  const RecordSchema& (*schema)();
  std::string message;
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ExtractionRequest : public StructuredExtraction, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ExtractionRequest, SendsExactlyTheJsonModeRequestAndPrintsTheStartLines) {
  const RecordSchema& schema = GetParam().schema();
  const std::string& message = GetParam().message;
  Json result;
  const std::string out = extract_printing(schema, message, &result);

  // Compares the whole output, so one extra console line fails the test.
  EXPECT_EQ(out, start_lines(message, schema));
  // The fake's default answer is a valid record: it comes back with the fields in order.
  EXPECT_THAT(keys(result), ElementsAreArray(field_names(schema)));

  const auto requests = fake_.requests_to("/v1/chat/completions");
  // Asserted, since `requests[0]` is read below.
  ASSERT_EQ(requests.size(), 1u);
  // The blank line and the nine spaces before the format instructions are part of the expected
  // text, so a change of whitespace in the prompt fails here.
  const std::string system = std::string(JSON_GENERATOR) + "\n\n" + std::string(9, ' ') + schema.format_instructions;
  // Member order in the body is free, so compare as unordered JSON; the messages' order is not.
  const nlohmann::json expected = {
      {"model", "gpt-4-turbo"},
      {"messages",
       {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", "Message: " + message}}}},
      {"response_format", {{"type", "json_object"}}},
  };
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), expected) << requests[0].body;
}

// The second message carries newlines, quotes and a two-byte UTF-8 letter, which must survive JSON
// escaping. The third is empty and is still sent, as "Message: " with nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Schemas, ExtractionRequest,
    ::testing::Values(RequestCase{"metadata_of_a_line", &VectorMetadataSchema, "Can you fix my sword?"},
                      RequestCase{"insights_of_memory_text", &MemoryInsightsSchema,
                                  "Memory: I lost my ring.\nMetadata: {\"speaker\": \"player\"}\n\n"
                                  "Memory: Caf\xc3\xa9 is closed.\nMetadata: {}"},
                      RequestCase{"style_of_empty_memory_text", &SpeechStyleSchema, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
  const char* name;
  const RecordSchema& (*schema)();
  std::optional<std::string> content;  // the answer's message content; null when absent
  Json expected;                       // the result; {} means the answer did not parse
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ExtractionAnswer : public StructuredExtraction, public ::testing::WithParamInterface<AnswerCase> {};

// Follows both outcomes of an answer that arrived: a valid record is returned and prints nothing
// more, while an unusable one gives {} and the parse-error lines, without a throw.
TEST_P(ExtractionAnswer, ParsedRecordOrEmptyMappingWithTheThreeLines) {
  const AnswerCase& c = GetParam();
  // Kept in a local because its body is compared with the printed raw output further down.
  const FakeReply reply = FakeLlmServer::chat_answer(c.content);
  fake_.on_chat([reply](const RecordedRequest&) { return reply; });
  // The newline inside shows that the message is printed as it is, not escaped.
  const std::string message = "Is the well\npoisoned?";

  Json result;
  const std::string out = extract_printing(c.schema(), message, &result);

  // Compares the serialized text, so the order of the members counts as well as their values.
  EXPECT_EQ(result.dump(), c.expected.dump());
  EXPECT_EQ(fake_.requests_to("/v1/chat/completions").size(), 1u);  // a bad answer is not asked again
  const std::string start = start_lines(message, c.schema());
  // rfind from position 0 can match only at the start, so this tests for a prefix. The offsets
  // below rely on it.
  ASSERT_EQ(out.rfind(start, 0), 0u) << out;
  if (!c.expected.empty()) {
    EXPECT_EQ(out, start);
    return;
  }
  // The parse error's wording is the parser's; everything around it is fixed, and the raw
  // output is the whole response body as it was received.
  const std::string label = "Structured metadata parse error: ";
  const std::string after = "\nInput message: " + message + "\nRaw LLM output:\n " + reply.body + "\n";
  ASSERT_EQ(out.compare(start.size(), label.size(), label), 0) << out;
  // Strictly greater, so at least one character is left for the error, and the unsigned
  // subtraction below cannot wrap around.
  ASSERT_GT(out.size(), start.size() + label.size() + after.size()) << out;
  EXPECT_EQ(out.substr(out.size() - after.size()), after);
  // What remains between the label and the tail. With 400 characters of start lines, the 33 of the
  // label, a tail of 200 and 700 in all, the error begins at 433 and is 67 long.
  const std::string error = out.substr(start.size() + label.size(), out.size() - after.size() - start.size() - label.size());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// An empty object and not a default Json, which is null and would dump as "null" instead of "{}".
const Json EMPTY = Json::object();

// In the first case the answer's order and its extra `confidence` are dropped in favour of the
// schema's fields. Empty strings are accepted as texts, but an empty `facts` list, a number given
// as a word and a record nested under another member each count as a parse failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, ExtractionAnswer,
    ::testing::Values(
        AnswerCase{"metadata_reordered_with_extra_member", &VectorMetadataSchema,
                   R"({"tags": "well", "confidence": 0.4, "type": "question", "importance": 5, "emotion": "worried"})",
                   Json::parse(R"({"emotion": "worried", "importance": 5, "type": "question", "tags": "well"})")},
        AnswerCase{"speech_style_with_empty_texts", &SpeechStyleSchema,
                   R"({"tone": "", "delivery": "", "personality_overlay": "", "situational_modifier": ""})",
                   Json::parse(R"({"tone": "", "delivery": "", "personality_overlay": "", "situational_modifier": ""})")},
        AnswerCase{"null_content", &VectorMetadataSchema, std::nullopt, EMPTY},
        AnswerCase{"not_json", &VectorMetadataSchema, "emotion: worried", EMPTY},
        AnswerCase{"importance_is_a_word", &VectorMetadataSchema,
                   R"({"emotion": "worried", "importance": "five", "type": "question", "tags": "well"})", EMPTY},
        AnswerCase{"insights_without_facts", &MemoryInsightsSchema,
                   R"({"summary": "Nothing yet.", "facts": [], "interpretations": ["calm"]})", EMPTY},
        AnswerCase{"record_one_level_down", &SpeechStyleSchema,
                   R"({"style": {"tone": "a", "delivery": "b", "personality_overlay": "c", "situational_modifier": "d"}})",
                   EMPTY}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  FakeReply reply;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExtractionFailure : public StructuredExtraction, public ::testing::WithParamInterface<FailureCase> {};

// Unlike an answer whose content does not parse, these failures reach the caller as exceptions,
// and no parse-error lines are printed.
TEST_P(ExtractionFailure, FailsAfterOnlyTheStartLines) {
  const FakeReply reply = GetParam().reply;
  fake_.on_chat([reply](const RecordedRequest&) { return reply; });

  Json result;
  // Passed so that the throw is seen; the output alone would look the same as that of a successful
  // extraction.
  bool failed = false;
  const std::string out = extract_printing(MemoryInsightsSchema(), "I lost my ring.", &result, &failed);

  EXPECT_TRUE(failed);
  EXPECT_EQ(out, start_lines("I lost my ring.", MemoryInsightsSchema()));
}

// Two refused statuses and two JSON bodies that hold no message to read. Compare `null_content`
// above, where a message exists but is null: that one is absorbed and gives {}.
INSTANTIATE_TEST_SUITE_P(
    Calls, ExtractionFailure,
    ::testing::Values(FailureCase{"key_refused", FakeLlmServer::error_answer(401, "invalid_api_key")},
                      FailureCase{"bad_request", FakeLlmServer::error_answer(400, "invalid_request_error")},
                      FailureCase{"response_without_choices", FakeReply{.body = R"({"id": "chatcmpl-1"})"}},
                      FailureCase{"empty_choices", FakeReply{.body = R"({"id": "chatcmpl-1", "choices": []})"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npc::testing
