// DNS over TLS (RFC 7858) client connections: TLS client settings, a client session resumption
// cache, and a dns::Conn over an asio::ssl stream.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "dns/wire/conn.h"
#include "util/util.h"

namespace tarnwick::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using base::Error;
using base::Result;

// TLS session tickets kept per server name for resumption, the least recently used dropped first.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(std::size_t capacity);
  ~ClientSessionCache();
  ClientSessionCache(const ClientSessionCache&) = delete;
  ClientSessionCache& operator=(const ClientSessionCache&) = delete;

  // Takes over one reference of s.
  void Put(const std::string& key, SSL_SESSION* s);
  // A new reference to the cached session, or null. The caller frees it.
  SSL_SESSION* Get(const std::string& key);
  std::size_t Len() const;

 private:
  using Entry = std::pair<std::string, SSL_SESSION*>;
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // front: most recent
  std::unordered_map<std::string, std::list<Entry>::iterator> idx_;
};

// TLS client settings. Copies share the certificates and the session cache.
struct TLSConfig {
  std::string ServerName;  // SNI and the name (or IP) the certificate must match
  // Trusted roots; when absent (null) the system's default roots are used.
  std::shared_ptr<const util::CertPool> RootCAs;
  bool InsecureSkipVerify = false;
  std::shared_ptr<net::ClientSessionCache> ClientSessionCache;  // null: no resumption
  std::vector<std::string> NextProtos;                          // ALPN, in preference order
};

// A client context built from cfg: roots, verification mode, ALPN and the session cache (keyed by
// cfg.ServerName). Built once per upstream.
base::Result<std::shared_ptr<asio::ssl::context>> NewTLSContext(const TLSConfig& cfg);

class TLSConn;
using TLSConnPtr = std::shared_ptr<TLSConn>;

// A dns::Conn over TLS on a TCP stream, with the contract of dns::Conn: one Read may run together
// with any number of Write calls from any thread (all stream operations are confined to one strand;
// writes go out one after another), deadlines per direction, Close from anywhere.
class TLSConn : public dns::Conn {
 public:
  // sock must be connected. cfg gives the name to present and verify.
  static TLSConnPtr New(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> tls, const TLSConfig& cfg);

  // The client handshake, bounded by ctx. On failure the connection is closed.
  virtual asio::awaitable<base::Error> Handshake(base::CancellationPtr ctx) = 0;
  // Whether the handshake resumed a cached session.
  virtual bool SessionReused() const = 0;
  // The protocol ALPN selected, empty when none.
  virtual std::string NegotiatedProtocol() const = 0;

 protected:
  TLSConn() = default;
};

}  // namespace tarnwick::net
