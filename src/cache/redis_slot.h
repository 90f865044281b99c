// Redis Cluster key slots: CRC16 (the XMODEM variant) of the key, or of its hash tag, modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::cache {

inline constexpr std::uint16_t kClusterSlots = 16384;

// CRC16 with polynomial 0x1021, initial value 0, no reflection and no final xor.
std::uint16_t CRC16(std::string_view data);

// The slot of key. When the key has a '{' followed later by a '}' with at least one byte between
// them, only the bytes between the first '{' and the first '}' after it are hashed, so keys that
// share such a tag share a slot.
std::uint16_t KeySlot(std::string_view key);

}  // namespace tarnwick::cache
