/*
 * Turns a player's state into one self-checking byte string and back. The JSON header lists the
 * pairs and how many memories each has; the memories follow in the same order with no markers
 * between pairs, so header and body must come from the same state. Decoding goes from the outside
 * in: magic, version, checksum, header, then memories, each step relying on the bounds the one
 * before it established. Faults found in the bytes end as PlayerFileError.
 */
#include "saves/player_file.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "saves/crc32c.hpp"
#include "text/json.hpp"

namespace npc {

namespace {

// magic, version, header length; and the checksum at the end.
constexpr std::size_t kPrefixBytes = PLAYER_FILE_MAGIC.size() + 4 + 4;
constexpr std::size_t kChecksumBytes = 4;
// A memory's three lengths: its text, its metadata, its embedding's floats.
constexpr std::size_t kMemoryFixedBytes = 3 * 4;

// Lengths are stored in 32 bits; without this check a larger one would be cut silently and the
// reader would lose its place in everything after it.
std::uint32_t checked_length(std::size_t size, const char* what) {
  if (size > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error(std::string("a player's file cannot hold ") + what + " of " + std::to_string(size) +
                            " bytes");
  return static_cast<std::uint32_t>(size);
}

void put_u32(std::string& out, std::uint32_t value) {
  // Lowest byte first on every machine: 258 is written as 02 01 00 00.
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
  out.append(bytes, 4);
}

std::uint32_t get_u32(const char* p) {
  // Read as unsigned because plain char may be signed, and a byte such as 0x89 would then spread
  // ones over the higher bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | std::uint32_t{u[1]} << 8 | std::uint32_t{u[2]} << 16 | std::uint32_t{u[3]} << 24;
}

void put_floats(std::string& out, const std::vector<float>& values) {
  if constexpr (std::endian::native == std::endian::little) {
    // A little-endian machine's floats already lie in memory as put_u32 would write them, so the
    // whole vector is copied at once.
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  } else {
    for (float value : values) put_u32(out, std::bit_cast<std::uint32_t>(value));
  }
}

void get_floats(const char* p, std::size_t count, std::vector<float>& values) {
  values.resize(count);
  if (count == 0) return;  // a pruned memory's: memcpy takes no null pointer, even for no bytes
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy because `p` follows texts of any length and need not be aligned for a float.
    std::memcpy(values.data(), p, count * sizeof(float));
  } else {
    for (std::size_t i = 0; i < count; ++i) values[i] = std::bit_cast<float>(get_u32(p + 4 * i));
  }
}

Json header_of(const PlayerState& state) {
  Json pairs = Json::array();
  for (const KeptPair& pair : state.pairs) {
    // "memories" is the only record of where one pair's memories end and the next pair's begin.
    pairs.push_back(Json{{"player_id", pair.ids.player_id},
                         {"npc_id", pair.ids.npc_id},
                         {"memory_key", pair.memory_key},
                         {"view", pair.view.text()},
                         {"memories", pair.memories.size()}});
  }
  Json checkpoints = Json::array();
  for (const KeptCheckpoint& checkpoint : state.checkpoints) {
    Json views = Json::array();
    for (const auto& [memory_key, view] : checkpoint.views)
      views.push_back(Json{{"memory_key", memory_key}, {"view", view.text()}});
    checkpoints.push_back(
        Json{{"name", checkpoint.name}, {"created_at", checkpoint.created_at}, {"views", std::move(views)}});
  }
  return Json{{"player_id", state.player_id},
              {"embedding_model", state.embedding_model},
              {"dimension", state.dimension},
              {"pairs", std::move(pairs)},
              {"checkpoints", std::move(checkpoints)}};
}

[[noreturn]] void damaged(const std::string& what) { throw PlayerFileError("the player's file is damaged: " + what); }

// Reads the file's bytes front to back, refusing any read past the bytes there are. `what`
// names the part being read for the message, and is called only then.
class Reader {
 public:
  // Holds pointers only, so the bytes must outlive the reader. take keeps p_ from passing end_,
  // which keeps left() from wrapping around.
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  template <typename What>
  const char* take(std::size_t n, const What& what) {
    // Compares with what is left instead of computing p_ + n first, which could point beyond the
    // buffer for a damaged length.
    if (n > left()) damaged(what() + " runs past the end of the file");
    const char* at = p_;
    p_ += n;
    return at;
  }
  template <typename What>
  std::uint32_t u32(const What& what) {
    return get_u32(take(4, what));
  }
  template <typename What>
  void bytes(std::string& out, const What& what) {
    const std::uint32_t n = u32(what);
    // take checks the length before assign allocates, so a damaged length cannot ask for
    // gigabytes.
    out.assign(take(n, what), n);
  }

 private:
  const char* p_;
  const char* end_;
};

// A pair's memory count from the header, held until the body is read; entry i belongs to
// state.pairs[i].
struct PairSection {
  std::size_t memories = 0;
};

// The state the header describes, with each pair's memories still to read.
PlayerState state_of(const Json& header, std::vector<PairSection>& sections, std::size_t body_bytes) {
  PlayerState state;
  state.player_id = header.at("player_id").get<std::string>();
  state.embedding_model = header.at("embedding_model").get<std::string>();
  state.dimension = header.at("dimension").get<std::size_t>();
  std::size_t memories_in_all = 0;
  for (const Json& entry : header.at("pairs")) {
    KeptPair pair;
    pair.ids.player_id = entry.at("player_id").get<std::string>();
    pair.ids.npc_id = entry.at("npc_id").get<std::string>();
    pair.memory_key = entry.at("memory_key").get<std::string>();
    // A view that does not parse leaves as std::invalid_argument, which decode_player_file rewords
    // as damage.
    pair.view = MemoryView::parse(entry.at("view").get<std::string>());
    const std::size_t memories = entry.at("memories").get<std::size_t>();
    // Each memory takes at least its three lengths: a count beyond that is no file's.
    if (memories > body_bytes / kMemoryFixedBytes || memories_in_all + memories > body_bytes / kMemoryFixedBytes)
      damaged("its header counts more memories than the file has room for");
    // The test above checks this count alone before adding it, so the sum cannot overflow. With a
    // body of 120 bytes the limit is 10 memories in all: pairs of 6 and 4 pass, 6 and 5 do not.
    memories_in_all += memories;
    // Strictly ascending, so a repeated key is refused too.
    if (!state.pairs.empty() && !(state.pairs.back().memory_key < pair.memory_key))
      damaged("its pairs are not in ascending order of memory key (\"" + pair.memory_key + "\")");
    state.pairs.push_back(std::move(pair));
    sections.push_back(PairSection{memories});
  }
  for (const Json& entry : header.at("checkpoints")) {
    KeptCheckpoint checkpoint;
    checkpoint.name = entry.at("name").get<std::string>();
    checkpoint.created_at = entry.at("created_at").get<std::string>();
    for (const Json& view : entry.at("views")) {
      std::string memory_key = view.at("memory_key").get<std::string>();
      if (!checkpoint.views.empty() && !(checkpoint.views.back().first < memory_key))
        damaged("the views of checkpoint \"" + checkpoint.name + "\" are not in ascending order of memory key");
      checkpoint.views.emplace_back(std::move(memory_key), MemoryView::parse(view.at("view").get<std::string>()));
    }
    // As with the pairs, an equal name fails as well, so no checkpoint appears twice.
    if (!state.checkpoints.empty() && !(state.checkpoints.back().name < checkpoint.name))
      damaged("its checkpoints are not in ascending order of name (\"" + checkpoint.name + "\")");
    state.checkpoints.push_back(std::move(checkpoint));
  }
  return state;
}

}  // namespace

std::string encode_player_file(const PlayerState& state) {
  const std::string header = header_of(state).dump();
  // Adds up exactly what is appended below, so the buffer is allocated once. A memory with 5 bytes
  // of text, 2 of metadata and 3 floats counts 12 + 5 + 2 + 12 = 31 bytes. A field added to the
  // format must be added here too.
  std::size_t total = kPrefixBytes + header.size() + kChecksumBytes;
  for (const KeptPair& pair : state.pairs)
    for (const KeptMemory& memory : pair.memories)
      total += kMemoryFixedBytes + memory.page_content.size() + memory.metadata_json.size() +
               memory.embedding.size() * sizeof(float);
  std::string out;
  out.reserve(total);
  out.append(PLAYER_FILE_MAGIC);
  put_u32(out, PLAYER_FILE_VERSION);
  put_u32(out, checked_length(header.size(), "a header"));
  out.append(header);
  for (const KeptPair& pair : state.pairs) {
    for (const KeptMemory& memory : pair.memories) {
      put_u32(out, checked_length(memory.page_content.size(), "a text"));
      out.append(memory.page_content);
      put_u32(out, checked_length(memory.metadata_json.size(), "metadata"));
      out.append(memory.metadata_json);
      // Counts floats, not bytes, unlike the two lengths before it; 0 stands for a memory without
      // an embedding.
      put_u32(out, checked_length(memory.embedding.size(), "an embedding"));
      put_floats(out, memory.embedding);
    }
  }
  // The checksum is computed before put_u32 appends it, so it covers everything but itself.
  put_u32(out, crc32c(out));
  return out;
}

PlayerState decode_player_file(std::string_view bytes) {
  // Tested before the minimum size, so a short file of another kind is called foreign, not
  // damaged.
  if (bytes.size() < PLAYER_FILE_MAGIC.size() || bytes.substr(0, PLAYER_FILE_MAGIC.size()) != PLAYER_FILE_MAGIC)
    throw PlayerFileError("not a player's memory file: it does not start with the format's magic bytes");
  // From here on there are at least 20 bytes, enough to read the version and the checksum without
  // the Reader.
  if (bytes.size() < kPrefixBytes + kChecksumBytes)
    damaged("it ends after " + std::to_string(bytes.size()) + " bytes, before its header");
  const std::uint32_t version = get_u32(bytes.data() + PLAYER_FILE_MAGIC.size());
  // Judged before the checksum, so a file from a newer service is answered with the advice to
  // upgrade, whatever its last four bytes hold.
  if (version > PLAYER_FILE_VERSION)
    throw PlayerFileError("the player's file is of format version " + std::to_string(version) +
                          ", newer than this service reads (version " + std::to_string(PLAYER_FILE_VERSION) +
                          "); upgrade the service to import it");
  if (version == 0) damaged("it names format version 0, which no service writes");
  const std::string_view sealed = bytes.substr(0, bytes.size() - kChecksumBytes);
  if (crc32c(sealed) != get_u32(bytes.data() + sealed.size()))
    damaged("its checksum does not match its bytes (it was cut short or altered)");

  // Starts at the header's length, after magic and version, and stops before the checksum, so no
  // length can reach into it.
  Reader reader(sealed.data() + PLAYER_FILE_MAGIC.size() + 4, sealed.data() + sealed.size());
  const auto its_header = [] { return std::string("its header"); };
  const std::uint32_t header_bytes = reader.u32(its_header);
  const std::string_view header_text(reader.take(header_bytes, its_header), header_bytes);
  std::vector<PairSection> sections;
  PlayerState state;
  // damaged throws a PlayerFileError, which neither handler below catches, so the messages of
  // state_of pass through unchanged.
  try {
    const Json header = Json::parse(header_text);
    // The header has been taken by now, so left() is the size of the memories' part, the bound for
    // the header's counts.
    state = state_of(header, sections, reader.left());
  } catch (const Json::exception& e) {
    damaged(std::string("its header is not as the format has it: ") + e.what());
  } catch (const std::invalid_argument& e) {
    damaged(std::string("its header holds a view that does not read: ") + e.what());
  }

  for (std::size_t p = 0; p < state.pairs.size(); ++p) {
    KeptPair& pair = state.pairs[p];
    // state_of has bounded this count by the body's size, so a small file cannot cause a huge
    // allocation.
    pair.memories.resize(sections[p].memories);
    for (std::size_t position = 0; position < pair.memories.size(); ++position) {
      KeptMemory& memory = pair.memories[position];
      // Called only once a read or check has failed, so no message is built for a sound memory.
      const auto where = [&] { return "memory " + std::to_string(position) + " of \"" + pair.memory_key + "\""; };
      reader.bytes(memory.page_content, where);
      reader.bytes(memory.metadata_json, where);
      const std::uint32_t floats = reader.u32(where);
      // Either no embedding or one of the full dimension; in a file of dimension 0 every memory
      // must be without one.
      if (floats != 0 && floats != state.dimension)
        damaged(where() + " has " + std::to_string(floats) + " floats, not the file's dimension " +
                std::to_string(state.dimension));
      get_floats(reader.take(std::size_t{floats} * sizeof(float), where), floats, memory.embedding);
    }
  }
  // Bytes left over mean the header counts fewer memories than the body holds, which a matching
  // checksum does not rule out.
  if (reader.left() != 0) damaged(std::to_string(reader.left()) + " bytes follow its last memory");
  return state;
}

}  // namespace npc
