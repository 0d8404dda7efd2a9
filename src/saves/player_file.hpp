#pragma once
// The player's file: everything a backend holds of one player as one portable, checked file
// (docs/player-file.md), and back.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clients/store/checkpoint_book.hpp"

namespace npc {

// The format version this service writes, and the newest it reads.
inline constexpr std::uint32_t PLAYER_FILE_VERSION = 1;

// The eight bytes every player's file starts with.
inline constexpr std::string_view PLAYER_FILE_MAGIC{"\x89NPCR\r\n\x1a", 8};

// Raised for bytes that are not a whole, undamaged player's file of a version this service
// reads. The message says what is wrong, in words a player's support can act on.
class PlayerFileError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// `state` as a player's file: a small JSON header (ids, model, dimension, views, checkpoints),
// then each pair's memories in position order as length-prefixed bytes with their float32
// embeddings, then a CRC-32C of all that. One pass over the state into one buffer. Throws
// std::length_error for a text, metadata or header over 4 GiB (no store holds one).
std::string encode_player_file(const PlayerState& state);

// The state a player's file holds. Checks the whole file before it returns: its magic bytes,
// its version, its checksum, then every length and count against the bytes that are there.
// Throws PlayerFileError naming the first fault; the state is then none of the file's.
PlayerState decode_player_file(std::string_view bytes);

}  // namespace npc
