// The UDP and TCP server: reads queries, hands each to the request handler with a response
// writer and the client's metadata, one task per query.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"
#include "dns/msg.h"
#include "log/log.h"
#include "server/client_access.h"
#include "server/client_rate.h"
#include "server/handler.h"

namespace tarnwick::server {

// "server closed": a serve call on a closed server, or serving ended by Close().
const base::Error& ErrServerClosed();

// Something a serve call is serving and Close() must be able to stop.
class closer {
 public:
  virtual ~closer() = default;
  virtual base::Error Close() = 0;
};

class onceClosePackageConn;
class onceCloseListener;
class udpSender;

class Server {
 public:
  HandlerPtr DNSHandler;
  log::Logger Logger;                       // default: discards everything
  std::chrono::nanoseconds IdleTimeout{0};  // 0 or less: 10 s
  // Where accepted TCP connections run, in turn; empty: the listener's own executor.
  std::vector<asio::any_io_executor> ConnExecutors;
  // The client networks served; null or one that allows every address: no check. Read when a
  // serve call starts.
  std::shared_ptr<const ClientAccess> Access;
  // The rate per client network; null: no limit. Read when a serve call starts.
  std::shared_ptr<ClientRate> Rate;

  // Serve until the socket or listener fails or the server is closed; the socket or listener is
  // closed on return. The error is ErrServerClosed() after Close(), else "unexpected read err: ..."
  // or "unexpected listener err: ...".
  asio::awaitable<base::Error> ServeUDP(asio::ip::udp::socket sock);
  asio::awaitable<base::Error> ServeTCP(asio::ip::tcp::acceptor listener);

  bool Closed() const;
  // Marks the server closed and closes every socket and listener being served.
  void Close();

 private:
  bool trackCloser(const std::shared_ptr<closer>& c, bool add);
  // The serving loops. The TCP loop runs on its listener's strand.
  asio::awaitable<base::Error> serveUDPLoop(std::shared_ptr<onceClosePackageConn> c, std::shared_ptr<udpSender> sender);
  asio::awaitable<base::Error> serveTCPLoop(std::shared_ptr<onceCloseListener> l);
  const log::Logger& getLogger() const { return Logger; }
  std::chrono::nanoseconds getIdleTimeout() const;

  mutable std::mutex m;
  bool closed = false;
  std::set<std::shared_ptr<closer>> listenerTracker;
};

// The UDP payload size the client announced in its OPT record, at least 512; 512 without OPT.
std::size_t getUDPSize(const dns::Msg& q);

// Raises the soft limit of open file descriptors to the hard limit, so that many clients can hold
// TCP connections. Logs the outcome at debug level.
void RaiseOpenFileLimit(const log::Logger& logger);

// Gives a UDP server socket large kernel buffers (4 MiB asked; forced past the system limit when
// running as root), so bursts are not dropped by the kernel. Logs what it got at debug level.
void TuneUDPSocket(asio::ip::udp::socket& sock, const log::Logger& logger);

// Deals the datagrams that reach a group of SO_REUSEPORT sockets (all bound, in this order) out
// over its members at random, each datagram on its own. The kernel's default picks the member by a
// hash of the client's address and port, so a few busy clients can load one serving thread while
// another idles. Without kernel support the default stays, with a debug line; false then.
bool SpreadUDPDatagrams(std::span<asio::ip::udp::socket> group, const log::Logger& logger);

}  // namespace tarnwick::server
