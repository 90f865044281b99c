// A client QUIC connection (ngtcp2 with GnuTLS) that carries HTTP/3 requests, on the UDP socket
// that all connections of an upstream share, and the QUIC settings it is opened with.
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
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "log/log.h"
#include "upstream/http/h3_packet_conn.h"
#include "upstream/http/h3_session.h"
#include "upstream/http/h3_session_store.h"
#include "upstream/http/h3_tls.h"
#include "upstream/http/h3_token_store.h"
#include "upstream/http/http.h"

namespace tarnwick::upstream::http::h3 {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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

class QuicConn;
using QuicConnPtr = std::shared_ptr<QuicConn>;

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

}  // namespace tarnwick::upstream::http::h3
