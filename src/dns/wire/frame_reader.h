// Length-prefixed DNS messages (2-byte big-endian length, RFC 1035 4.2.2) read from a stream
// through one pooled buffer. A read call takes whatever the peer has sent, so a peer that pipelines
// its messages costs one read for many. The buffer starts small and grows only for a frame that
// does not fit. Sets no deadlines; the caller sets them.
//
//   dns::FrameReader r(conn);
//   for (;;) {
//     auto frame = co_await r.Next();      // the payload, valid until the next Next()
//     if (!frame) break;                   // frame.error(): see Next()
//     ... unpack *frame ...
//   }
//
// Thread-safety: one Next() at a time; the reader does not outlive its connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dns/wire/conn.h"
#include "pool/pool.h"

namespace tarnwick::dns {

class FrameReader {
 public:
  static constexpr std::size_t kInitialBufSize = 4096;

  explicit FrameReader(Conn& c, std::size_t initialBufSize = kInitialBufSize);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame's payload, valid until the next call. Errors: ErrEOF() (or the read error that
  // is it) when the stream ends between two frames, ErrUnexpectedEOF() when it ends inside one,
  // ErrZeroLengthMsg() for a zero length (the stream has lost its framing: every later call says
  // the same), else the connection's read error, ErrTimeout() at the read deadline among them.
  asio::awaitable<Result<std::span<const std::uint8_t>>> Next();
  // The next frame's payload when the last read already brought all of it, without reading; valid
  // until the next call. Empty when Next() would have to read (or would fail).
  std::optional<std::span<const std::uint8_t>> TryNext();

 private:
  Conn& c_;
  pool::BufPtr buf_;
  std::size_t start_ = 0, end_ = 0;  // the bytes read and not yet handed out
};

}  // namespace tarnwick::dns
