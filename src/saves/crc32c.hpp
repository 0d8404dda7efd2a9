#pragma once
// CRC-32C (Castagnoli): the checksum a player's file ends with.
#include <cstdint>
#include <string_view>

namespace npc {

// The CRC-32C of `bytes`, continuing from `crc` (the checksum of the bytes before them; 0 to
// start), as iSCSI and ext4 compute it: crc32c("123456789") is 0xE3069283. Uses the CPU's
// CRC32 instruction where it has one. Thread-safe.
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

namespace detail {
// crc32c without the CPU's instruction: what other machines compute. For its tests.
std::uint32_t crc32c_portable(std::string_view bytes, std::uint32_t crc = 0);
}  // namespace detail

}  // namespace npc
