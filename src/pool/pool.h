// Pooled byte buffers in power-of-two size classes, growable byte buffers, and one-shot timers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "dns/msg.h"

namespace tarnwick::pool {

class Allocator;

// One pooled buffer: storage of a fixed power-of-two size and a current length.
class Buffer {
 public:
  std::span<std::uint8_t> Bytes();     // the first Len() bytes
  std::span<std::uint8_t> AllBytes();  // the whole storage
  std::size_t Len() const;
  std::size_t Cap() const;
  void SetLen(std::size_t n);  // fatal "buffer length overflowed" past Cap()
  void Release();              // back to the owning allocator; the buffer must not be used after
  // (private layout is the pool's business)
};

struct BufferReleaser {
  void operator()(Buffer* b) const { b->Release(); }
};
// A buffer that releases itself when the holder lets go.
using BufPtr = std::unique_ptr<Buffer, BufferReleaser>;

// A buffer of Len() == size from the process-wide allocator.
BufPtr GetBuf(std::size_t size);

// A packed message: bytes lie in buf when the message fits in 4096 bytes, else in spill.
struct Packed {
  std::span<const std::uint8_t> bytes;
  BufPtr buf;
  std::vector<std::uint8_t> spill;
};
core::Result<Packed> PackBuffer(const dns::Msg& m);

}  // namespace tarnwick::pool
