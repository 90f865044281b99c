// DNS messages on stream connections (2-byte big-endian length prefix, RFC 1035 4.2.2) and on
// connected datagram sockets. Each function makes exactly the read and write calls it names and
// sets no deadlines; callers set them. Buffers come from the pool and go back before return.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>

#include "dns/msg.h"
#include "dns/wire/conn.h"
#include "pool/pool.h"

namespace tarnwick::dns {

struct RawMsgRead {
  pool::BufPtr payload;  // length L; null on error
  std::size_t n = 0;     // bytes read, prefix included
  Error err;
};
struct MsgRead {
  MsgPtr msg;  // null on error
  std::size_t n = 0;
  Error err;
};
struct MsgWrite {
  std::size_t n = 0;
  Error err;
};

const Error& ErrZeroLengthMsg();  // "zero length msg"

// One message with two reads (prefix, then payload) and no read past it; a reader of many messages
// from one stream reads them with fewer calls through FrameReader (frame_reader.h).
// A message read off the wire, from the thread's recycled blocks; the error names the bytes in hex.
Result<MsgPtr> UnpackMsg(std::span<const std::uint8_t> payload);

// One message, reading exactly its bytes and no further: for a connection that carries one
// exchange at a time and goes back to a pool after it. A stream of many messages reads them
// through a FrameReader.
asio::awaitable<RawMsgRead> ReadRawMsgFromTCP(Conn& c);
asio::awaitable<MsgRead> ReadMsgFromTCP(Conn& c);
asio::awaitable<MsgWrite> WriteMsgToTCP(Conn& c, const Msg& m);
asio::awaitable<MsgWrite> WriteRawMsgToTCP(Conn& c, std::span<const std::uint8_t> payload);
asio::awaitable<MsgWrite> WriteMsgToUDP(Conn& c, const Msg& m);
// One packed message as one datagram.
asio::awaitable<MsgWrite> WriteRawMsgToUDP(Conn& c, std::span<const std::uint8_t> payload);
// tryFirst=false skips the non-blocking attempt, for a caller that has just made it itself.
asio::awaitable<MsgRead> ReadMsgFromUDP(Conn& c, std::size_t size, bool tryFirst = true);

}  // namespace tarnwick::dns
