// Fuzz target: the input is a player's file as an import receives it. The first byte picks
// whether the rest is taken as it is (odd) or sealed first with the checksum it lacks (even),
// so that the checks past the checksum see as many inputs as the checksum does.
//
// Checks, per input: the reader fails only with PlayerFileError; a file it reads holds a state
// whose embeddings all have the file's dimension (or none), and writing that state and reading
// it back gives a file of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_service.hpp"
#include "saves/crc32c.hpp"
#include "saves/player_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::uint32_t crc = npc::crc32c(file);
    for (int shift = 0; shift < 32; shift += 8) file.push_back(static_cast<char>(crc >> shift));
  }
  npc::PlayerState state;
  try {
    state = npc::decode_player_file(file);
  } catch (const npc::PlayerFileError& e) {
    npc::fuzz::note(e.what());
    return 0;
  }
  for (const npc::KeptPair& pair : state.pairs)
    for (const npc::KeptMemory& memory : pair.memories)
      if (!memory.embedding.empty() && memory.embedding.size() != state.dimension)
        npc::fuzz::fail("a memory of \"" + pair.memory_key + "\" has another dimension than the file's");
  const std::string written = npc::encode_player_file(state);
  if (npc::encode_player_file(npc::decode_player_file(written)) != written)
    npc::fuzz::fail("a state read from a file does not write and read back to the same bytes");
  return 0;
}
