// QUIC for the HTTP/3 client: the settings, a store of address-validation tokens, the one UDP
// socket that all QUIC connections of an upstream share, and a client QUIC connection (ngtcp2 with
// GnuTLS) that carries HTTP/3 requests.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "log/log.h"
#include "net/tls_conn.h"
#include "upstream/http/h3_session.h"
#include "upstream/http/http.h"

namespace tarnwick::upstream::http::h3 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Address-validation tokens (NEW_TOKEN) per server, for up to maxServers servers (the least
// recently used dropped first) with up to maxTokens each (the oldest dropped first). A token is
// used once.
class TokenStore {
 public:
  TokenStore(std::size_t maxServers, std::size_t maxTokens) : maxServers_(maxServers), maxTokens_(maxTokens) {}
  void Put(const std::string& key, std::vector<std::uint8_t> token);
  // The newest token for key, removed from the store.
  std::optional<std::vector<std::uint8_t>> Pop(const std::string& key);
  std::size_t Servers() const;

 private:
  struct entry {
    std::string key;
    std::deque<std::vector<std::uint8_t>> tokens;
  };
  const std::size_t maxServers_, maxTokens_;
  mutable std::mutex mu_;
  std::list<entry> lru_;  // front: most recent
  std::unordered_map<std::string, std::list<entry>::iterator> idx_;
};

// TLS session tickets and the server's transport parameters of the last connection per server,
// for resumption and 0-RTT.
class SessionStore {
 public:
  struct Ticket {
    std::vector<std::uint8_t> session;  // gnutls_session_get_data2
    ngtcp2_transport_params params{};   // the server's, remembered for 0-RTT
  };
  explicit SessionStore(std::size_t cap) : cap_(cap) {}
  void Put(const std::string& key, Ticket t);
  std::optional<Ticket> Get(const std::string& key) const;

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, Ticket>> lru_;
};

struct QUICConfig {
  std::shared_ptr<TokenStore> Tokens;      // null: no tokens kept
  std::shared_ptr<SessionStore> Sessions;  // null: no resumption, no 0-RTT
  std::uint64_t InitialStreamReceiveWindow = 4096;
  std::uint64_t MaxStreamReceiveWindow = 4096;
  std::uint64_t InitialConnectionReceiveWindow = 8192;
  std::uint64_t MaxConnectionReceiveWindow = 65536;
  std::chrono::nanoseconds MaxIdleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds HandshakeIdleTimeout = std::chrono::seconds(5);
};
// The settings of the DNS-over-HTTPS upstream: tokens for 4 servers with 8 each, small windows.
QUICConfig DefaultQUICConfig();

// Certificate credentials for the QUIC handshakes of one upstream, built from the TLS settings.
struct TLSSettings {
  std::string ServerName;  // SNI (names only) and the name or IP the certificate must match
  bool InsecureSkipVerify = false;
  std::shared_ptr<gnutls_certificate_credentials_st> Creds;
};
// The trust roots of cfg (its CertPool, or the system's roots), InsecureSkipVerify and ServerName.
base::Result<TLSSettings> NewTLSSettings(const net::TLSConfig& cfg);

class QuicConn;
using QuicConnPtr = std::shared_ptr<QuicConn>;

// The shared UDP socket: bound to all local addresses on a free port, dual-stack where the system
// allows. Received datagrams go to the connection their destination connection ID belongs to.
// Everything runs on one strand.
class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  // Fails with "failed to init udp socket for quic".
  static base::Result<std::shared_ptr<PacketConn>> Listen(asio::any_io_executor ex, int soMark);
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
  // Handles one datagram as if it had arrived from `from` (the receive loop and the fuzzer).
  void Dispatch(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);

 private:
  PacketConn(asio::any_io_executor ex, asio::ip::udp::socket s);
  asio::awaitable<void> recvLoop();
  // Hands one datagram to its connection without letting it answer yet; the connection, or null.
  std::shared_ptr<QuicConn> deliver(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void failAll();

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  bool v6_ = false;
  bool started_ = false;
  std::atomic<bool> closed_{false};
  std::unordered_map<std::string, std::weak_ptr<QuicConn>> conns_;
};

// A client QUIC connection with its HTTP/3 session. All its methods run on the PacketConn's strand.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  struct Params {
    asio::ip::udp::endpoint Remote;
    TLSSettings TLS;
    QUICConfig QUIC;
    std::string TokenKey;  // names the server in the token and session stores
    log::Logger Logger;
  };
  // Opens a connection and waits, bounded by ctx, until requests can be sent: the handshake is
  // complete, or 0-RTT keys are ready from a resumed session.
  static asio::awaitable<base::Result<QuicConnPtr>> Dial(std::shared_ptr<PacketConn> pc, base::CancellationPtr ctx,
                                                         Params p);
  ~QuicConn();

  // Sends req and waits for its response, bounded by ctx.
  asio::awaitable<base::Result<Response>> Do(base::CancellationPtr ctx, const Request& req, std::size_t maxBody);
  // Closes the connection (CONNECTION_CLOSE with H3_NO_ERROR) and fails its requests.
  void Close();
  // Why the connection ended; empty while it is open. On the strand.
  const base::Error& Err() const { return closeErr_; }
  // The strand every method runs on.
  asio::strand<asio::any_io_executor>& Strand() { return pc_->Strand(); }
  bool Used0RTT() const { return early_; }
  bool Resumed() const;

  // From the PacketConn.
  // A received datagram; Flush() then sends what it calls for (once for a batch of datagrams).
  void OnDatagram(const std::uint8_t* data, std::size_t len, const asio::ip::udp::endpoint& from);
  void Flush();
  void OnSocketClosed();

 private:
  QuicConn(std::shared_ptr<PacketConn> pc, Params p);
  base::Error init();
  base::Error initTLS();
  base::Error startH3();
  void writePackets();
  void armTimer();
  void onTimer();
  void closeWith(base::Error err, bool sendClose, uint64_t appCode = 0);
  void fail(base::Error err);
  base::Error cryptoError() const;
  void saveTicket();
  void processAborts();
  void progress();
  asio::awaitable<base::Result<Response>> doOnce(base::CancellationPtr ctx,
                                                 const std::vector<std::pair<std::string, std::string>>& hdrs,
                                                 std::size_t maxBody);
  static const base::Error& errEarlyRejected();
  ngtcp2_path path();

  // ngtcp2 callbacks
  static int cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t off, const uint8_t* data, size_t len,
                              void* self, void*);
  static int cbAckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* self, void*);
  static int cbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* self, void*);
  static int cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t size, uint64_t code, void* self, void*);
  static int cbStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* self, void*);
  static int cbExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* self, void*);
  static int cbExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t max, void* self);
  static int cbHandshakeCompleted(ngtcp2_conn*, void* self);
  static int cbGetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* self);
  static int cbRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);
  static int cbRecvNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* self);
  static int cbEarlyDataRejected(ngtcp2_conn*, void* self);
  static int cbRecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* self);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

  std::shared_ptr<PacketConn> pc_;
  Params p_;
  asio::ip::udp::endpoint remote_, local_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::unique_ptr<h3Session> h3_;
  std::unique_ptr<h3Session> oldH3_;  // the session of rejected 0-RTT, kept until the handshake ends
  bool h3Started_ = false;
  std::vector<ngtcp2_cid> cids_;
  asio::steady_timer timer_;
  base::Signal ready_;        // requests may be sent (or the connection ended)
  base::Signal handshake_;    // the handshake is complete and HTTP/3 runs (or the connection ended)
  base::Signal streamsMore_;  // fired (and renewed) when the server allows more streams
  base::Error closeErr_;
  base::Error cbErr_;  // an error raised inside a callback
  uint64_t cbAppErr_ = 0;
  bool handshakeDone_ = false;
  bool early_ = false;      // requests went out in 0-RTT
  bool hadTicket_ = false;  // a session was offered for resumption
  bool earlyKey_ = false;   // 0-RTT keys are installed
  bool rejected_ = false;   // the server refused 0-RTT
  bool inWrite_ = false;
  ngtcp2_tstamp armedAt_ = UINT64_MAX;  // the expiry the timer waits for
  std::vector<std::uint8_t> sendBuf_;
};

// ngtcp2's time stamps: nanoseconds of the steady clock.
inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace tarnwick::upstream::http::h3
