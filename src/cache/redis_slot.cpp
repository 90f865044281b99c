/*
 * Maps a key to its cluster slot with a table-driven CRC16; the table is built at compile time, so
 * lookups need no set-up or locking.
 */
#include "cache/redis_slot.h"

#include <array>

namespace tarnwick::cache {

namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    t[i] = crc;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kTable = makeTable();

}  // namespace

std::uint16_t CRC16(std::string_view data) {
  std::uint16_t crc = 0;
  for (const char c : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ static_cast<unsigned char>(c)) & 0xff]);
  }
  return crc;
}

std::uint16_t KeySlot(std::string_view key) {
  if (const auto open = key.find('{'); open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    // An empty tag does not count: "{}a" is hashed whole, while "{u1}a" and "{u1}b" both hash
    // "u1".
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals a modulo only because kClusterSlots is a power of two.
  return static_cast<std::uint16_t>(CRC16(key) & (kClusterSlots - 1));
}

}  // namespace tarnwick::cache
