// A message packed into a pooled buffer, for writers that send it and let the buffer go.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "dns/msg.h"
#include "pool/pool.h"

namespace tarnwick::dns {

// A packed message: bytes lie in buf when the message fits in 4096 bytes, else in spill.
struct Packed {
  std::span<const std::uint8_t> bytes;
  pool::BufPtr buf;
  std::vector<std::uint8_t> spill;
};
base::Result<Packed> PackBuffer(const Msg& m);

}  // namespace tarnwick::dns
