// The one UDP socket that all QUIC connections of an HTTP/3 upstream share, and the demultiplexing
// of the datagrams it receives.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "log/log.h"
#include "net/dial.h"

namespace tarnwick::upstream::http::h3 {

namespace asio = boost::asio;

class QuicConn;

// The shared UDP socket: bound to all local addresses on a free port, dual-stack where the system
// allows. Received datagrams go to the connection their destination connection ID belongs to.
// Everything runs on one strand.
class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  // setup (may be null) runs on the socket before it is bound: the socket mark. Fails with "failed
  // to init udp socket for quic". logger and server (the address the connections go to) are for
  // the line that says the receive loop failed.
  static base::Result<std::shared_ptr<PacketConn>> Listen(asio::any_io_executor ex, const net::SocketSetup& setup,
                                                          log::Logger logger = {}, std::string server = {});
  ~PacketConn();

  asio::strand<asio::any_io_executor>& Strand() { return strand_; }
  // The address to send to: IPv4 addresses become v4-mapped on a dual-stack socket.
  asio::ip::udp::endpoint Remote(const asio::ip::udp::endpoint& ep) const;
  asio::ip::udp::endpoint Local() const { return local_; }
  std::uint16_t Port() const { return local_.port(); }
  // Closes the socket (from any thread); every connection on it fails.
  void Close();
  bool Closed() const;

  // On the strand:
  void Send(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len);
  void Register(const ngtcp2_cid& cid, const std::shared_ptr<QuicConn>& c);
  void Unregister(const ngtcp2_cid& cid);
  // Starts the receive loop once.
  void Start();

 private:
  PacketConn(asio::any_io_executor ex, asio::ip::udp::socket s);
  asio::awaitable<void> recvLoop();
  // Hands one datagram to its connection without letting it answer yet; the connection, or null.
  std::shared_ptr<QuicConn> deliver(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void failAll();

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  log::Logger logger_;
  std::string server_;
  bool v6_ = false;
  bool started_ = false;
  std::atomic<bool> closed_{false};
  std::unordered_map<std::string, std::weak_ptr<QuicConn>> conns_;
};

}  // namespace tarnwick::upstream::http::h3
