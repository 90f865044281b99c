/*
 * Moves single DNS messages between a connection and memory, either as raw bytes or as parsed
 * messages. On a stream, a read fetches the two-byte length, then exactly that many payload bytes,
 * and the parsed variant hands the payload to UnpackMsg; writes go the other way through
 * PackBuffer. Datagram calls carry no prefix, since the datagram itself bounds the message.
 * Failures travel in the result's err field next to the byte count, so callers check err before
 * using the payload or message.
 */
#include "dns/wire/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/recycle.h"
#include "dns/wire/pack.h"

namespace tarnwick::dns {

const Error& ErrZeroLengthMsg() { return base::Sentinel<"zero length msg">(); }

namespace {

// Reads until buf is full. Like a full read of a byte stream: the end of the stream before the
// first byte is ErrEOF(), after it ErrUnexpectedEOF().
asio::awaitable<Error> readFull(Conn& c, std::span<std::uint8_t> buf, std::size_t& n) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c.Read(buf.subspan(got));
    if (!r) {
      // Bytes taken before the failure still count, so a caller can tell an untouched stream from
      // one left partway through a frame.
      n += got;
      if (r.error() == ErrEOF() && got > 0) co_return ErrUnexpectedEOF();
      co_return r.error();
    }
    got += *r;
  }
  n += got;
  co_return Error();
}

// Two hex digits per byte, high nibble first: 0x0a 0xf1 becomes "0af1".
Error unpackError(std::span<const std::uint8_t> payload, const Error& err) {
  std::string hex;
  hex.reserve(payload.size() * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : payload) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return base::Wrapf(err, "failed to unpack msg [{}], ", hex);
}

}  // namespace

Result<MsgPtr> UnpackMsg(std::span<const std::uint8_t> payload) {
  // One per message read: from the thread's recycled blocks, not the heap.
  auto m = std::allocate_shared<Msg>(base::Recycling<Msg>{});
  if (auto err = m->UnpackFrom(payload)) return base::Fail(unpackError(payload, err));
  return m;
}

asio::awaitable<RawMsgRead> ReadRawMsgFromTCP(Conn& c) {
  RawMsgRead out;
  std::uint16_t length = 0;
  {
    // The inner scope returns the prefix buffer to the pool before the wait for the payload, which
    // may be long.
    auto prefix = pool::GetBuf(2);
    if (auto err = co_await readFull(c, prefix->Bytes(), out.n)) {
      out.err = err;
      co_return out;
    }
    auto b = prefix->Bytes();
    // High byte first: 0x01 0x2c gives 1 * 256 + 44 = 300.
    length = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  if (length == 0) {
    out.err = ErrZeroLengthMsg();
    co_return out;
  }
  auto payload = pool::GetBuf(length);
  if (auto err = co_await readFull(c, payload->Bytes(), out.n)) {
    out.err = err;
    co_return out;  // payload goes back to the pool here
  }
  out.payload = std::move(payload);
  co_return out;
}

asio::awaitable<MsgRead> ReadMsgFromTCP(Conn& c) {
  MsgRead out;
  auto raw = co_await ReadRawMsgFromTCP(c);
  // Copied before the error check, so a failed read or unpack still reports what was consumed.
  out.n = raw.n;
  if (raw.err) {
    out.err = raw.err;
    co_return out;
  }
  auto m = UnpackMsg(raw.payload->Bytes());
  if (!m) {
    out.err = m.error();
    co_return out;
  }
  out.msg = std::move(*m);
  co_return out;
}

asio::awaitable<MsgWrite> WriteMsgToTCP(Conn& c, const Msg& m) {
  auto p = dns::PackBuffer(m);
  if (!p) co_return MsgWrite{0, p.error()};
  // p->bytes points into p, so the write is awaited here; returning its awaitable unawaited would
  // destroy p first.
  co_return co_await WriteRawMsgToTCP(c, p->bytes);
}

asio::awaitable<MsgWrite> WriteRawMsgToTCP(Conn& c, std::span<const std::uint8_t> payload) {
  const std::size_t l = payload.size();
  // Must precede the prefix, whose two casts keep only 16 bits: 65536 would be announced as 0.
  if (l > kMaxMsgSize) {
    co_return MsgWrite{0, base::Errorf("payload length {} is greater than dns max msg size", l)};
  }
  // Prefix and payload in one write call, so that a frame goes out whole; the connection gathers
  // them without a copy where it can.
  const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  auto r = co_await c.WriteV(prefix, payload);
  if (!r) co_return MsgWrite{0, r.error()};
  co_return MsgWrite{*r, Error()};
}

asio::awaitable<MsgWrite> WriteMsgToUDP(Conn& c, const Msg& m) {
  auto p = dns::PackBuffer(m);
  if (!p) co_return MsgWrite{0, p.error()};
  auto r = co_await c.Write(p->bytes);
  if (!r) co_return MsgWrite{0, r.error()};
  co_return MsgWrite{*r, Error()};
}

asio::awaitable<MsgWrite> WriteRawMsgToUDP(Conn& c, std::span<const std::uint8_t> payload) {
  auto r = co_await c.Write(payload);
  if (!r) co_return MsgWrite{0, r.error()};
  co_return MsgWrite{*r, Error()};
}

namespace {

MsgRead unpackRead(const pool::BufPtr& buf, const Result<std::size_t>& r) {
  MsgRead out;
  if (!r) {
    out.err = r.error();
    return out;
  }
  out.n = *r;
  // Only the first *r bytes were received; the rest of the buffer is not part of the message.
  auto m = UnpackMsg(buf->Bytes().first(*r));
  if (!m) {
    out.err = m.error();
    return out;
  }
  out.msg = std::move(*m);
  return out;
}

}  // namespace

asio::awaitable<MsgRead> ReadMsgFromUDP(Conn& c, std::size_t size, bool tryFirst) {
  auto buf = pool::GetBuf(std::max(size, kMinMsgSize));
  std::optional<Result<std::size_t>> r;
  if (tryFirst) r = c.TryRead(buf->Bytes());
  // Reads only when no result exists yet; an error from TryRead is already a result and is not
  // retried.
  if (!r) r = co_await c.Read(buf->Bytes());
  co_return unpackRead(buf, *r);
}

}  // namespace tarnwick::dns
