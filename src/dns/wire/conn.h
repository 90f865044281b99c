// A connection as the wire I/O, the server and the upstream transports see it: a TCP stream, a
// TLS stream or a connected datagram socket, with separate read and write deadlines.
//
// Thread-safety: one Read may run at the same time as any number of Write calls, from any threads;
// each Write goes out whole before the next one starts, so frames never interleave. On a stream,
// writes that meet are gathered into one write call: the writer whose turn it is writes its own
// frame together with those queued behind it, and may write one more call of them before its Write
// returns; each writer is resumed on its own executor with its own result. A Write whose bytes are
// part of a write call already under way is no longer cancelled by its caller (its deadline and
// Close() still end it). Close() may be called from any thread at any time, more than once; pending
// and later operations then fail with ErrClosed(). A deadline that passes makes the pending and
// later operations in that direction fail with ErrTimeout() until the deadline is moved.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"

namespace tarnwick::dns {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using base::Error;
using base::Result;

// Fixed errors, compared by identity.
inline const Error& ErrTimeout() { return base::Sentinel<"i/o timeout">(); }
inline const Error& ErrEOF() { return base::Sentinel<"EOF">(); }
inline const Error& ErrUnexpectedEOF() { return base::Sentinel<"unexpected EOF">(); }
inline const Error& ErrClosed() { return base::Sentinel<"use of closed network connection">(); }

class Conn {
 public:
  virtual ~Conn() = default;

  // One read call: for a stream, up to buf.size() bytes (end of stream is ErrEOF()); for a
  // datagram socket, one datagram (its tail is lost when it does not fit).
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  // One write call: the whole buffer goes out as one unit (one datagram on a datagram socket).
  virtual asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> buf) = 0;
  // As Write of head followed by body, as one unit, without joining them first where the connection
  // can gather them. The default joins them and calls Write.
  virtual asio::awaitable<Result<std::size_t>> WriteV(std::span<const std::uint8_t> head,
                                                      std::span<const std::uint8_t> body);

  // One attempt without waiting, for a connected datagram socket: a queued datagram is read, or one
  // written, at once. Empty when the operation would have to wait, or when this connection has no
  // such path (streams); the caller then uses Read or Write. The same errors as theirs.
  virtual std::optional<Result<std::size_t>> TryRead(std::span<std::uint8_t>) { return std::nullopt; }
  virtual std::optional<Result<std::size_t>> TryWrite(std::span<const std::uint8_t>) { return std::nullopt; }

  // Clock::time_point::max() clears a deadline.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void SetWriteDeadline(Clock::time_point t) = 0;
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  virtual void Close() = 0;
  virtual bool IsDatagram() const = 0;
  // The peer's address, when the socket knows it.
  virtual std::optional<asio::ip::address> RemoteIP() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Wrap an open (connected) socket.
ConnPtr NewTCPConn(asio::ip::tcp::socket sock);
ConnPtr NewUDPConn(asio::ip::udp::socket sock);

}  // namespace tarnwick::dns
