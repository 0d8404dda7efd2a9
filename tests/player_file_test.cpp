// The player's file: its checksum, its round trip over the states a player can be in, and its
// refusal of every kind of damage before anything is read from it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "saves/crc32c.hpp"
#include "saves/player_file.hpp"
#include "text/json.hpp"

namespace npc {
namespace {

// The checksum one bit at a time, as its definition reads.
std::uint32_t crc32c_bitwise(const std::string& bytes) {
  // Starting from all ones and inverting at the end makes the checksum of no bytes ~0xFFFFFFFF =
  // 0, which the test below expects for "".
  std::uint32_t crc = 0xFFFFFFFF;
  // Read as unsigned: a plain char may be signed, and a byte from 0x80 up would then spread ones
  // over the upper 24 bits of crc.
  for (unsigned char byte : bytes) {
    crc ^= byte;
    // The bits go lowest first, so the register shifts right and the polynomial 0x1EDC6F41 appears
    // with its bits reversed.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
  }
  return ~crc;
}

TEST(Crc32cTest, AgreesWithItsDefinitionAtEveryLengthAndOffset) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);  // the standard check value
  EXPECT_EQ(detail::crc32c_portable("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  // Every length up to past three words, from unaligned starts: the word loop and its tail.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length + offset <= 40; ++length) {
      const std::string piece = bytes.substr(offset, length);
      EXPECT_EQ(crc32c(piece), crc32c_bitwise(piece)) << offset << "+" << length;
      EXPECT_EQ(detail::crc32c_portable(piece), crc32c_bitwise(piece)) << offset << "+" << length;
    }
  }
  // Continued over two pieces, it is the checksum of the whole.
  EXPECT_EQ(crc32c(std::string_view(bytes).substr(77), crc32c(std::string_view(bytes).substr(0, 77))),
            crc32c(bytes));
}

// Every field of a state, embeddings bit for bit: two states that print alike are alike.
std::string describe(const PlayerState& state) {
  std::string out = "player " + state.player_id + " model " + state.embedding_model + " dim " +
                    std::to_string(state.dimension) + "\n";
  for (const KeptPair& pair : state.pairs) {
    out += "pair " + pair.ids.player_id + "|" + pair.ids.npc_id + " key " + pair.memory_key + " view " +
           pair.view.text() + "\n";
    for (const KeptMemory& memory : pair.memories) {
      out += "  [" + memory.page_content + "] (" + std::to_string(memory.page_content.size()) + ") " +
             memory.metadata_json + " floats";
      for (float value : memory.embedding) {
        char hex[32];
        // %a writes the exact value in hexadecimal, and float to double loses nothing, so a
        // difference in the last bit shows; %f would print -1e-30 as zero.
        std::snprintf(hex, sizeof hex, " %a", static_cast<double>(value));
        out += hex;
      }
      out += "\n";
    }
  }
  for (const KeptCheckpoint& checkpoint : state.checkpoints) {
    out += "checkpoint " + checkpoint.name + " at " + checkpoint.created_at + ":";
    for (const auto& [key, view] : checkpoint.views) out += " " + key + "=" + view.text();
    out += "\n";
  }
  return out;
}

KeptMemory memory(std::string text, std::vector<float> embedding) {
  return KeptMemory{std::move(text), R"({"speaker":"alice","importance":3})", std::move(embedding)};
}

// What is left of a pruned memory: no text, empty metadata and no floats, whatever the file's
// dimension.
KeptMemory tombstone() { return KeptMemory{"", "{}", {}}; }

PlayerState player(std::size_t dimension) {
  PlayerState state;
  state.player_id = "alice";
  state.embedding_model = "text-embedding-3-small";
  state.dimension = dimension;
  return state;
}

KeptPair pair(const std::string& npc, std::vector<KeptMemory> memories, MemoryView view = {}) {
  return KeptPair{PairIds{"alice", npc}, "alice_" + npc, std::move(memories), std::move(view)};
}

// Two pairs on two branches, with two checkpoints: the state the other cases vary.
PlayerState with_checkpoints() {
  // Pairs must ascend by memory key and checkpoints by name, or decoding refuses the file:
  // "alice_bob" comes before "alice_carol", and "slot-1" before "slot.2", as '-' (0x2D) sorts
  // below '.' (0x2E).
  PlayerState state = player(4);
  state.pairs.push_back(pair("bob", {memory("hello", {1, 0, 0, 0}), memory("forge", {0.25f, -1e-30f, 3.4e38f, 0}),
                                     memory("later", {0, 0, 1, 0})},
                             MemoryView::parse("0-2,3-")));
  state.pairs.push_back(pair("carol", {memory("hi", {0, 1, 0, 0})}, MemoryView::parse("0-1")));
  state.checkpoints.push_back(
      KeptCheckpoint{"slot-1", "2027-01-02 00:00:00.000001", {{"alice_bob", MemoryView::parse("0-2")}}});
  state.checkpoints.push_back(KeptCheckpoint{"slot.2",
                                             "2027-01-02 00:01:00.500000",
                                             {{"alice_bob", MemoryView::parse("0-3")},
                                              {"alice_carol", MemoryView::nothing()}}});
  return state;
}

TEST(PlayerFileTest, RoundTripsEveryStateAPlayerCanBeIn) {
  struct Case {
    const char* name;
    PlayerState state;
  };
  std::vector<Case> cases;
  cases.push_back({"a player with nothing", player(0)});
  {
    PlayerState state = player(0);
    state.pairs.push_back(pair("bob", {}));  // a pair that never stored a memory
    cases.push_back({"a pair without memories", state});
  }
  cases.push_back({"pairs with views and checkpoints", with_checkpoints()});
  {
    PlayerState state = with_checkpoints();
    // Views name memories by position, so a tombstone has to be written out rather than skipped.
    state.pairs[0].memories[1] = tombstone();  // pruned: its position stays taken
    state.pairs[0].memories[2] = tombstone();
    cases.push_back({"pruned memories", state});
  }
  {
    PlayerState state = player(2);
    std::string with_nul = "line\0with NUL";
    with_nul.resize(13);
    // Texts and metadata must come back byte for byte, even where they are not valid: the bytes FF
    // FE cannot occur in UTF-8, and a raw NUL is not allowed in a JSON string. The explicit length
    // 9 keeps that NUL from ending the metadata early.
    state.pairs.push_back(pair("bob", {memory("Grüße, ведьмак — 鍛冶屋 🗡", {1, 2}), memory(with_nul, {3, 4}),
                                       KeptMemory{"\xff\xfe not UTF-8", std::string("{\"k\":\"\0\"}", 9), {5, 6}}}));
    // An empty text with floats is not a tombstone and must keep its embedding. Ö starts with byte
    // 0xC3, so this key sorts after "alice_bob".
    state.pairs.push_back(KeptPair{PairIds{"alice", "Ölaf"}, "alice_Ölaf", {memory("", {7, 8})}, {}});
    cases.push_back({"non-ASCII texts and NUL bytes", state});
  }
  for (const Case& c : cases) {
    const std::string file = encode_player_file(c.state);
    EXPECT_EQ(describe(decode_player_file(file)), describe(c.state)) << c.name;
  }
}

TEST(PlayerFileTest, IsCompactWithEmbeddingsAsRawFloats) {
  const std::size_t dimension = 1536;
  PlayerState state = player(dimension);
  std::vector<KeptMemory> memories;
  for (int i = 0; i < 100; ++i) memories.push_back(memory("line " + std::to_string(i), std::vector<float>(dimension, 0.1f * i)));
  state.pairs.push_back(pair("bob", std::move(memories)));
  const std::string file = encode_player_file(state);
  // 100 * 1536 * 4 = 614400 bytes. On top of its floats a memory takes 34 bytes of metadata, at
  // most 7 of text and three 4-byte counts, 53 in all, which fits the 64 allowed below.
  const std::size_t floats = 100 * dimension * sizeof(float);
  EXPECT_GT(file.size(), floats);
  EXPECT_LT(file.size(), floats + 100 * 64 + 512);  // texts, metadata and lengths; a short header
  EXPECT_EQ(file.substr(0, 8), std::string(PLAYER_FILE_MAGIC));
}

// The file's parts, to damage one and seal it again with a checksum that matches.
struct Parts {
  std::string header;
  std::string body;  // the memories
};

// The layout is 8 bytes of magic, 4 of version, 4 of header length, the header, the memories and 4
// of checksum, so 20 bytes are neither header nor body. The length is stored lowest byte first: 2C
// 01 00 00 is 0x2C + 1 * 256 = 300. Nothing is checked here, so the file must be a well-formed
// one.
Parts split(const std::string& file) {
  const auto header_bytes = static_cast<unsigned char>(file[12]) | static_cast<unsigned char>(file[13]) << 8 |
                            static_cast<unsigned char>(file[14]) << 16 | static_cast<unsigned char>(file[15]) << 24;
  return Parts{file.substr(16, header_bytes), file.substr(16 + header_bytes, file.size() - 20 - header_bytes)};
}

// Lowest byte first: u32(3) gives 03 00 00 00. The braces build the string from four characters,
// zeros included.
std::string u32(std::uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                     static_cast<char>(value >> 24)};
}

// A file of version `version` made of `header_bytes` (its stated length), `header` and `body`,
// with the checksum it should have.
std::string sealed(const std::string& header, const std::string& body, std::uint32_t header_bytes,
                   std::uint32_t version = PLAYER_FILE_VERSION) {
  std::string file = std::string(PLAYER_FILE_MAGIC) + u32(version) + u32(header_bytes) + header + body;
  // The checksum covers all that comes before it, magic and version too. Since it is computed
  // after the damage, decoding gets past it to the check a case is aimed at.
  return file + u32(crc32c(file));
}

std::string sealed(const std::string& header, const std::string& body) {
  return sealed(header, body, static_cast<std::uint32_t>(header.size()));
}

// Edits the header as JSON and states its new length, but leaves the memories as they were, so the
// two can be made to disagree.
std::string with_header(const std::string& file, const std::function<void(Json&)>& change) {
  const Parts parts = split(file);
  Json header = Json::parse(parts.header);
  change(header);
  return sealed(header.dump(), parts.body);
}

TEST(PlayerFileTest, RefusesDamageWithAMessageThatSaysWhat) {
  const std::string good = encode_player_file(with_checkpoints());
  const Parts parts = split(good);
  ASSERT_NO_THROW(decode_player_file(sealed(parts.header, parts.body)));  // the helpers rebuild it as it was

  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  std::string flipped = good;
  // Not sealed again, so the stored checksum still belongs to the undamaged bytes.
  flipped[good.size() / 2] ^= 0x10;
  std::string wrong_magic = good;
  wrong_magic[1] = 'X';
  std::string crlf = good;  // a transfer in text mode
  // Three bytes take the place of two inside the 8-byte magic, so this must fail as a wrong magic,
  // not as a checksum mismatch.
  crlf.replace(5, 2, "\r\r\n");
  std::string long_text = parts.body;
  // The body starts with the length of the first text; 2^30 is far beyond the bytes that follow.
  long_text.replace(0, 4, u32(1u << 30));
  std::string short_embedding = parts.body;  // the first memory: "hello", its metadata, 4 floats
  // Skips the text length (4), "hello" (5), the metadata length (4) and 34 bytes of metadata,
  // which puts the float count at byte 47.
  const std::size_t floats_at = 4 + 5 + 4 + std::string(R"({"speaker":"alice","importance":3})").size();
  short_embedding.replace(floats_at, 4, u32(3));
  // Damage that is not sealed stops at the magic, the header length or the checksum; the sealed
  // rows carry a matching checksum and reach the later checks. The 14-byte cut holds the magic,
  // the version and half of the header length. "alice_carol" is the last pair and has one memory:
  // counting 0 leaves its bytes over, while counting 2 makes memory 1, numbered from 0, run past
  // the end.
  const std::vector<Case> cases = {
      {"empty", "", "not a player's memory file"},
      {"another file", "{\"player_id\": \"alice\"}", "not a player's memory file"},
      {"wrong magic", wrong_magic, "not a player's memory file"},
      {"converted line ends", crlf, "not a player's memory file"},
      {"cut before its header", good.substr(0, 14), "before its header"},
      {"cut short by a byte", good.substr(0, good.size() - 1), "checksum does not match"},
      {"cut in its memories", good.substr(0, good.size() / 2), "checksum does not match"},
      {"a flipped bit", flipped, "checksum does not match"},
      {"a byte appended", good + "x", "checksum does not match"},
      {"a newer version", sealed(parts.header, parts.body, parts.header.size(), 2), "format version 2, newer than"},
      {"version 0", sealed(parts.header, parts.body, parts.header.size(), 0), "version 0"},
      {"header longer than the file", sealed(parts.header, parts.body, 1u << 31), "its header runs past the end"},
      {"header not JSON", sealed("{\"pairs\": [", parts.body), "its header is not as the format has it"},
      {"header without a member", with_header(good, [](Json& h) { h.erase("dimension"); }), "not as the format"},
      {"a view that does not read", with_header(good, [](Json& h) { h["pairs"][0]["view"] = "3-1"; }), "view"},
      {"pairs out of order", with_header(good, [](Json& h) { std::swap(h["pairs"][0], h["pairs"][1]); }),
       "ascending order of memory key"},
      {"checkpoints out of order",
       with_header(good, [](Json& h) { std::swap(h["checkpoints"][0], h["checkpoints"][1]); }),
       "ascending order of name"},
      {"more memories than bytes", with_header(good, [](Json& h) { h["pairs"][1]["memories"] = 1u << 30; }),
       "more memories than the file has room for"},
      {"a memory fewer counted", with_header(good, [](Json& h) { h["pairs"][1]["memories"] = 0; }),
       "bytes follow its last memory"},
      {"a memory more counted", with_header(good, [](Json& h) { h["pairs"][1]["memories"] = 2; }),
       "memory 1 of \"alice_carol\" runs past the end"},
      {"a text longer than the file", sealed(parts.header, long_text), "memory 0 of \"alice_bob\" runs past the end"},
      {"an embedding of another dimension", sealed(parts.header, short_embedding),
       "memory 0 of \"alice_bob\" has 3 floats, not the file's dimension 4"},
      {"bytes after the last memory", sealed(parts.header, parts.body + "tail"), "4 bytes follow its last memory"},
  };
  for (const Case& c : cases) {
    // Just PlayerFileError is caught: another exception, such as a failed allocation for 2^30
    // memories, leaves the loop and fails the test.
    try {
      decode_player_file(c.file);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const PlayerFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace npc
