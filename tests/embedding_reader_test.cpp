// The streaming reader of embeddings answers must judge every text as the JSON library does
// (what is JSON at all, and what data[0].embedding holds), since it replaced a parse into a
// document. Each case is checked against the library's own reading of the same text.
#include "clients/models/embedding_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "embedding_document.hpp"

namespace npc {
namespace {

using testing::DocumentReading;
using testing::read_as_document;

// One text to read. `name` ends up in the test's name through the lambda at the end of the table,
// so it must be unique there and use only characters a gtest name may hold.
struct Case {
  const char* name;
  // Held as a std::string because some texts are built by concatenation, such as the 100000-deep
  // nesting and the 401-digit integer.
  std::string text;
};

class EmbeddingReaderAgreesWithTheDocument : public ::testing::TestWithParam<Case> {};

// No expected values stand in the table: the library's reading of the same text supplies them. A
// new case therefore needs only a name and a text, and the headings between the groups are not
// checked by anything.
TEST_P(EmbeddingReaderAgreesWithTheDocument, OnWhatIsJsonAndWhatTheVectorHolds) {
  const std::string& text = GetParam().text;
  const DocumentReading expected = read_as_document(text);
  const EmbeddingReading got = read_first_embedding(text);
  // Stops here on a mismatch, since the remaining checks have meaning only when both readings
  // agree on whether this is JSON.
  ASSERT_EQ(got.is_json, expected.is_json) << text;
  if (!got.is_json) return;
  // A null `malformed` means the reader found a usable vector. When it is set it holds the reason,
  // which is printed if the two readings disagree.
  EXPECT_EQ(got.malformed == nullptr, expected.has_vector) << (got.malformed ? got.malformed : "") << "\n" << text;
  // Compared without tolerance, so numbers must round exactly as the library's do. It also runs
  // for JSON without a usable vector, where both sides must leave the same contents behind.
  EXPECT_EQ(got.vector, expected.vector) << text;
}

// Arrays inside arrays, the innermost one empty: nested(2) is "[[]]". A depth of 0 gives an empty
// text, which is not a JSON value.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Number cases sit around the limits of the types: 3.5e38 is above the largest float (about
// 3.4e38) but fits a double, so the text is still JSON and only the vector is unusable, while
// 1e400 is above the largest double (about 1.8e308) and spoils the whole text, even outside the
// embedding. Texts with raw bytes such as \xC0\xAF need ordinary literals, because a raw literal
// would keep the backslashes as characters.
INSTANTIATE_TEST_SUITE_P(
    Texts, EmbeddingReaderAgreesWithTheDocument,
    ::testing::Values(
        // Answers with a vector.
        Case{"OpenAiShape", R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.0023064255,-0.009327292,1e-3,-2.5E+2]}],"model":"text-embedding-3-small","usage":{"prompt_tokens":5,"total_tokens":5}})"},
        Case{"IntegersAndSpace", " \t\r\n{ \"data\" : [ { \"embedding\" : [ 1 , -0 , 12345678901234567890123 ] } ] } \n"},
        Case{"LaterItemsIgnored", R"({"data":[{"embedding":[0.5]},{"embedding":["x"]},7]})"},
        Case{"RepeatedDataLastCounts", R"({"data":[{"embedding":[1]}],"data":[{"embedding":[2,3]}]})"},
        Case{"RepeatedEmbeddingLastCounts", R"({"data":[{"embedding":["no"],"embedding":[4]}]})"},
        Case{"EscapedMemberNames", R"({"d\u0061ta":[{"embedd\u0069ng":[0.25]}]})"},
        Case{"NestedElsewhere", R"({"usage":{"data":[{"embedding":[9]}]},"data":[{"x":{"embedding":[8]},"embedding":[0.75]}]})"},
        Case{"TinyNumberIsZero", R"({"data":[{"embedding":[1e-400,2.5e-320]}]})"},
        Case{"ByteOrderMark", "\xEF\xBB\xBF{\"data\":[{\"embedding\":[1]}]}"},
        Case{"StringsWithEscapesAndUtf8", "{\"note\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t \\ud83d\\ude00 caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",\"data\":[{\"embedding\":[1]}]}"},
        // JSON without a usable vector.
        Case{"NoData", R"({"object":"list"})"},
        Case{"EmptyData", R"({"data":[]})"},
        Case{"DataNotArray", R"({"data":{}})"},
        Case{"ItemWithoutEmbedding", R"({"data":[{"index":0}]})"},
        Case{"FirstItemNotObject", R"({"data":[[1],{"embedding":[1]}]})"},
        Case{"EmptyEmbedding", R"({"data":[{"embedding":[]}]})"},
        Case{"StringInEmbedding", R"({"data":[{"embedding":[0.1,"0.1"]}]})"},
        Case{"NestedInEmbedding", R"({"data":[{"embedding":[[0.1]]}]})"},
        Case{"EmbeddingAsText", R"({"data":[{"embedding":"AAAA"}]})"},
        Case{"BeyondFloat", R"({"data":[{"embedding":[1,3.5e38]}]})"},
        Case{"RepeatedDataLastHasNone", R"({"data":[{"embedding":[1]}],"data":[]})"},
        Case{"ArrayAtRoot", R"([])"},
        Case{"DeepNesting", "{\"data\":" + nested(100000) + "}"},
        // Not JSON at all.
        Case{"Empty", ""},
        Case{"Text", "hello"},
        Case{"TrailingComma", R"({"data":[{"embedding":[1,]}]})"},
        Case{"TwoValues", R"({"data":[]} {})"},
        Case{"LeadingZero", R"({"data":[{"embedding":[01]}]})"},
        Case{"BareDot", R"({"data":[{"embedding":[1.]}]})"},
        Case{"PlusSign", R"({"data":[{"embedding":[+1]}]})"},
        Case{"BeyondDoubleInEmbedding", R"({"data":[{"embedding":[1e400]}]})"},
        Case{"BeyondDoubleElsewhere", R"({"usage":{"total_tokens":-1e400},"data":[{"embedding":[1]}]})"},
        Case{"HugeInteger", "{\"n\":1" + std::string(400, '0') + ",\"data\":[{\"embedding\":[1]}]}"},
        Case{"Infinity", R"({"data":[{"embedding":[Infinity]}]})"},
        Case{"Unclosed", std::string("{\"data\":") + std::string(50, '[')},
        Case{"ControlCharacterInString", std::string("{\"a\":\"x\ty\"}")},
        Case{"BadEscape", R"({"a":"\x"})"},
        Case{"LoneLowSurrogate", R"({"a":"\udc00"})"},
        Case{"HighSurrogateAlone", R"({"a":"\ud800x"})"},
        Case{"OverlongUtf8", "{\"a\":\"\xC0\xAF\"}"},
        Case{"EncodedSurrogateUtf8", "{\"a\":\"\xED\xA0\x80\"}"},
        Case{"TruncatedUtf8", "{\"a\":\"\xE2\x82\"}"},
        Case{"MisspeltLiteral", R"({"a":nul})"},
        Case{"Comment", "{\"data\":[]} // done"},
        Case{"SingleQuotes", "{'data':[]}"},
        Case{"MissingColon", R"({"data" []})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace npc
