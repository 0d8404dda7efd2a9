/*
 * Computes CRC-32C in one of two ways with the same result: the SSE4.2 instruction, or table
 * lookups that work on any machine. crc32c chooses at run time. Both loops take eight bytes at a
 * time, then the rest singly, and work on the inverted checksum; the public functions invert it on
 * the way in and out.
 */
#include "saves/crc32c.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define NPC_CRC32C_HARDWARE 1
#else
#define NPC_CRC32C_HARDWARE 0
#endif

namespace npc {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;  // Castagnoli's, bits reversed

// Slicing by 8: table[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    // Bits leave at the low end, to match the reversed polynomial. For b = 0x80 seven shifts leave
    // 1, and the eighth yields kPolynomial itself.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b) tables[k][b] = (tables[k - 1][b] >> 8) ^ tables[0][tables[k - 1][b] & 0xFF];
  return tables;
}

constexpr Tables kTables = make_tables();

std::uint32_t portable(const unsigned char* p, std::size_t n, std::uint32_t crc) {
  while (n >= 8) {
    // Bytes are read one by one, so the result does not depend on the machine's byte order.
    const std::uint32_t low = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
    // The first byte has seven more after it in the block, so it uses table 7, and the last uses
    // table 0. The running checksum is mixed into the first four bytes only.
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if NPC_CRC32C_HARDWARE
// The attribute allows the instruction in a build not compiled for SSE4.2, so call this only once
// has_crc_instruction is true.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hardware(const unsigned char* p, std::size_t n,
                                                                 std::uint32_t crc) {
  std::uint64_t wide = crc;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // x86 is little-endian, as the checksum reads bytes
    wide = _mm_crc32_u64(wide, word);
    p += 8;
    n -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so nothing is lost here.
  crc = static_cast<std::uint32_t>(wide);
  while (n-- > 0) crc = _mm_crc32_u8(crc, *p++);
  return crc;
}

bool has_crc_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Undoes the inversion that ended the previous call, so a checksum can be continued; a start of
  // 0 becomes all ones.
  crc = ~crc;
#if NPC_CRC32C_HARDWARE
  if (has_crc_instruction()) return ~crc32c_hardware(p, bytes.size(), crc);
#endif
  return ~portable(p, bytes.size(), crc);
}

std::uint32_t detail::crc32c_portable(std::string_view bytes, std::uint32_t crc) {
  return ~portable(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ~crc);
}

}  // namespace npc
