#pragma once
// Deterministic lines of dialogue for seeded memories and for request messages.
#include <cstddef>
#include <string>

namespace npc::load {

// Returns the `index`-th remembered line of pair `pair`: an ordinary sentence of 8 to 14
// words drawn from fixed word lists by a hash of (pair, index), so every run seeds the same
// texts and different lines share some words (their embeddings are near, as real ones are).
std::string memory_line(std::size_t pair, std::size_t index);

// Returns the `sequence`-th line a benchmark client says to its NPC, built like memory_line
// from another mix of the same words, ending in a question mark.
std::string player_line(std::size_t client, std::size_t sequence);

}  // namespace npc::load
