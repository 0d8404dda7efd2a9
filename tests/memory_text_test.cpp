/*
 * Pins the exact text get_str_from_docs builds from a list of memories: a Memory line with the
 * content, then a Metadata line of one-line JSON, with a blank line between items and nothing
 * after the last.
 */
#include "routes/pipeline/memory_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace npc {
namespace {

// The order of these assignments matters, because the expected text lists the members in the same
// order; importance stays a number and so appears without quotes.
Json stored_metadata(const std::string& speaker, const std::string& emotion, int importance) {
  Json m = Json::object();
  m["speaker"] = speaker;
  m["timestamp"] = "2024-05-01T10:00:00.000001";
  m["emotion"] = emotion;
  m["importance"] = importance;
  m["type"] = "statement";
  m["tags"] = "none";
  return m;
}

TEST(MemoryText, EmptyListGivesEmptyText) { EXPECT_EQ(get_str_from_docs({}), ""); }

TEST(MemoryText, OneItemHasNoBlankLine) {
  const std::vector<MemoryDoc> docs = {{"Hello there.", stored_metadata("player", "happy", 2)}};
  EXPECT_EQ(get_str_from_docs(docs),
            "Memory: Hello there.\n"
            "Metadata: {\"speaker\": \"player\", \"timestamp\": \"2024-05-01T10:00:00.000001\", "
            "\"emotion\": \"happy\", \"importance\": 2, \"type\": \"statement\", "
            "\"tags\": \"none\"}");
}

// Three items give two separators, and empty metadata is still written, as {}.
TEST(MemoryText, ItemsJoinedByOneBlankLineInGivenOrder) {
  const std::vector<MemoryDoc> docs = {{"first", Json::object()},
                                       {"second", Json::object({{"n", -1}})},
                                       {"third", Json::object()}};
  EXPECT_EQ(get_str_from_docs(docs),
            "Memory: first\nMetadata: {}\n\n"
            "Memory: second\nMetadata: {\"n\": -1}\n\n"
            "Memory: third\nMetadata: {}");
}

// The line itself is written unchanged (real line feeds, UTF-8), while the same characters in
// the metadata are escaped so that the metadata stays on one line.
TEST(MemoryText, PageContentUnchangedMetadataEscaped) {
  // The space after \xa9 ends the hex escape; a hex digit there would be read as part of it. The
  // line feed stays real, so this memory's content spans two lines.
  const std::string line = "Caf\xc3\xa9 at dawn\nthen \"home\"";
  const std::vector<MemoryDoc> docs = {
      {line, Json::object({{"emotion", "ennui\xc3\xa9"}, {"tags", "a\nb"}})}};
  EXPECT_EQ(get_str_from_docs(docs),
            "Memory: " + line +
                "\nMetadata: {\"emotion\": \"ennui\\u00e9\", \"tags\": \"a\\nb\"}");
}

}  // namespace
}  // namespace npc
