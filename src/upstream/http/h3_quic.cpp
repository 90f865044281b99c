/*
 * Runs one client QUIC connection with ngtcp2, using GnuTLS for the handshake and nghttp3 for the
 * requests. Dial() sets it up; then datagrams enter through OnDatagram() and Flush(), timeouts
 * through onTimer() and requests through Do(), and what they produce leaves through
 * writePackets(). ngtcp2's callbacks mostly record state, and progress() acts on it once the
 * library call has returned. Every ending goes through closeWith(), which stores closeErr_ and
 * wakes all waiters, so code checks closeErr_ after each wait. There are no locks: everything has
 * to run on the socket's strand.
 */
#include "upstream/http/h3_quic.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>
#include <random>

#include "upstream/http/h3_quic_internal.h"

namespace tarnwick::upstream::http::h3 {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
using udp = asio::ip::udp;

namespace {

// TLS 1.3 only, the ciphers QUIC allows.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
// Application error codes of HTTP/3 (RFC 9114), sent when a connection or a request ends without a
// protocol fault.
constexpr uint64_t kH3NoError = 0x100;
constexpr uint64_t kH3RequestCancelled = 0x10c;

void randomBytes(uint8_t* dest, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, dest, n) != 0) {
    thread_local std::mt19937_64 g{std::random_device{}()};
    for (size_t i = 0; i < n; ++i) dest[i] = static_cast<uint8_t>(g());
  }
}

void rndCb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { randomBytes(dest, n); }

bool isIP(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// ngtcp2's time stamps: nanoseconds of the steady clock.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

// The stores are held by shared pointers, so every connection dialed with a copy of this config
// shares them, and a later dial can use what an earlier one saved.
QUICConfig DefaultQUICConfig() {
  QUICConfig c;
  c.Tokens = std::make_shared<TokenStore>(4, 8);
  c.Sessions = std::make_shared<SessionStore>(4);
  return c;
}

QuicConn::QuicConn(std::shared_ptr<PacketConn> pc, Params p)
    : pc_(std::move(pc)), p_(std::move(p)), timer_(pc_->Strand()), sendBuf_(65536) {
  // Converted once here, because ngtcp2 and Send() both need the address in the socket's own
  // family.
  remote_ = pc_->Remote(p_.Remote);
  local_ = pc_->Local();
}

QuicConn::~QuicConn() {
  // The ngtcp2 connection holds the TLS session as its native handle, so it is deleted first.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// The ngtcp2 crypto helpers know only the TLS session; they reach the connection through this
// function and the ref_ stored in the session.
ngtcp2_conn* QuicConn::getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

// The result borrows the storage of local_ and remote_, so it has to be built after remote_ is set
// and must not outlive this object. The casts are there only because ngtcp2's address type is not
// const.
ngtcp2_path QuicConn::path() {
  ngtcp2_path ps{};
  ps.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local_.data()));
  ps.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  ps.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote_.data()));
  ps.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  return ps;
}

bool QuicConn::Resumed() const { return tls_ && gnutls_session_is_resumed(tls_); }

base::Error QuicConn::initTLS() {
  // QUIC does not use TLS's EndOfEarlyData message, hence the last flag; the one before it allows
  // 0-RTT at all.
  if (int rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return base::Errorf("tls: {}", gnutls_strerror(rv));
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return base::Error::New("tls: quic set-up failed");
  if (int rv = gnutls_priority_set_direct(tls_, kPriority, nullptr); rv != 0) {
    return base::Errorf("tls: {}", gnutls_strerror(rv));
  }
  // This must be set before the handshake starts: both the crypto helpers and the ticket hook
  // below find this object through the session pointer.
  ref_.get_conn = getConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, p_.TLS.Creds.get()); rv != 0) {
    return base::Errorf("tls: {}", gnutls_strerror(rv));
  }
  static const char h3[] = "h3";
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(h3)), 2};
  // Mandatory, so the handshake fails when the server does not agree on h3, rather than going on
  // without a protocol.
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  const auto& name = p_.TLS.ServerName;
  // The server name extension carries DNS names only, so an IP address is left out of it.
  if (!name.empty() && !isIP(name)) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, name.data(), name.size());
  if (!p_.TLS.InsecureSkipVerify) gnutls_session_set_verify_cert(tls_, name.empty() ? nullptr : name.c_str(), 0);
  // Keep the server's tickets for resumption and 0-RTT.
  gnutls_handshake_set_hook_function(
      tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
      [](gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) -> int {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
        static_cast<QuicConn*>(ref->user_data)->saveTicket();
        return 0;
      });
  return {};
}

// Runs from the ticket hook during packet reading. The transport parameters are stored with the
// ticket because a 0-RTT send happens before the server's new ones arrive and must respect the
// limits it gave last time.
void QuicConn::saveTicket() {
  if (!p_.QUIC.Sessions || !conn_) return;
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(tls_, &d) != 0) return;
  SessionStore::Ticket t;
  t.session.assign(d.data, d.data + d.size);
  // GnuTLS allocated this buffer; the ticket has its own copy by now.
  gnutls_free(d.data);
  if (const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_)) t.params = *rp;
  p_.QUIC.Sessions->Put(p_.TokenKey, std::move(t));
}

// Cannot be part of the constructor: registering the connection ID needs shared_from_this(), which
// works only once a shared pointer owns the object. On an error the caller closes the connection,
// which also undoes the registration.
base::Error QuicConn::init() {
  if (auto e = initTLS()) return e;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = kCIDLen;
  randomBytes(scid.data, scid.datalen);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rndCb;
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAckedStreamDataOffset;
  cb.stream_close = cbStreamClose;
  cb.stream_reset = cbStreamReset;
  cb.stream_stop_sending = cbStreamStopSending;
  cb.extend_max_stream_data = cbExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = cbExtendMaxLocalStreamsBidi;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.get_new_connection_id = cbGetNewConnectionID;
  cb.remove_connection_id = cbRemoveConnectionID;
  cb.recv_new_token = cbRecvNewToken;
  cb.early_data_rejected = cbEarlyDataRejected;
  cb.recv_tx_key = cbRecvTxKey;

  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.max_window = p_.QUIC.MaxConnectionReceiveWindow;
  s.max_stream_window = p_.QUIC.MaxStreamReceiveWindow;
  s.handshake_timeout = static_cast<ngtcp2_duration>(p_.QUIC.HandshakeIdleTimeout.count());
  // Declared out here because the settings only point at the bytes, which must stay alive until
  // ngtcp2_conn_client_new() has read them.
  std::optional<std::vector<std::uint8_t>> token;
  if (p_.QUIC.Tokens) token = p_.QUIC.Tokens->Pop(p_.TokenKey);
  if (token) {
    s.token.base = token->data();
    s.token.len = token->size();
  }

  ngtcp2_transport_params tp;
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = p_.QUIC.InitialStreamReceiveWindow;
  tp.initial_max_stream_data_bidi_remote = p_.QUIC.InitialStreamReceiveWindow;
  tp.initial_max_stream_data_uni = p_.QUIC.InitialStreamReceiveWindow;
  tp.initial_max_data = p_.QUIC.InitialConnectionReceiveWindow;
  tp.initial_max_streams_bidi = 0;  // servers open no request streams in HTTP/3
  // The server's control and QPACK streams are unidirectional, so a limit of zero would keep
  // HTTP/3 from working.
  tp.initial_max_streams_uni = 100;
  tp.max_idle_timeout = static_cast<ngtcp2_duration>(p_.QUIC.MaxIdleTimeout.count());

  auto ps = path();
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps, NGTCP2_PROTO_VER_V1, &cb, &s, &tp, nullptr, this);
      rv != 0) {
    // Kept null on failure, since the destructor and closeWith() take a non-null pointer for a
    // live connection.
    conn_ = nullptr;
    return base::Errorf("quic: {}", ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  cids_.push_back(scid);
  pc_->Register(scid, shared_from_this());

  // Resumption has to be prepared before the first packet is written, because the ClientHello
  // carries the ticket. The stored parameters are applied only if GnuTLS accepts the session data;
  // otherwise a full handshake follows.
  if (p_.QUIC.Sessions) {
    if (auto t = p_.QUIC.Sessions->Get(p_.TokenKey)) {
      gnutls_datum_t d{t->session.data(), static_cast<unsigned>(t->session.size())};
      if (gnutls_session_set_data(tls_, d.data, d.size) == 0) {
        hadTicket_ = true;
        ngtcp2_conn_set_early_remote_transport_params(conn_, &t->params);
      }
    }
  }
  return {};
}

asio::awaitable<base::Result<QuicConnPtr>> QuicConn::Dial(std::shared_ptr<PacketConn> pc, base::CancellationPtr ctx,
                                                          Params p) {
  if (pc->Closed()) co_return base::Fail(base::Error::New("quic: the udp socket is closed"));
  pc->Start();
  QuicConnPtr c(new QuicConn(pc, std::move(p)));
  if (auto e = c->init()) {
    c->closeWith(e, false);
    co_return base::Fail(e);
  }
  // The first write produces the ClientHello and, with a usable ticket, the 0-RTT keys. progress()
  // can then open the HTTP/3 streams, and the second write sends what they queued. In that case
  // ready_ has already fired and the dial returns without waiting for the server.
  c->writePackets();
  c->progress();
  c->writePackets();
  c->armTimer();
  if (!c->ready_.Fired()) co_await (c->ready_.Wait() || ctx->Wait());
  // closeWith() fires ready_ too, so a fired signal alone does not mean success and the error is
  // looked at first. If neither holds, the wait ended because of ctx.
  if (c->closeErr_) co_return base::Fail(c->closeErr_);
  if (!c->ready_.Fired()) {
    auto err = base::Wrapf(ctx->Err(), "quic handshake: ");
    c->closeWith(err, true);
    co_return base::Fail(err);
  }
  co_return c;
}

// Opens the three unidirectional streams an HTTP/3 client needs, one for control and two for
// QPACK. h3_ is set only when all of them are bound, so a failed try leaves h3Started_ false and
// progress() may try again.
base::Error QuicConn::startH3() {
  if (h3Started_) return {};
  auto s = h3Session::New();
  if (!s) return s.error();
  int64_t ids[3];
  for (auto& id : ids) {
    if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
      return base::Errorf("http3: open control streams: {}", ngtcp2_strerror(rv));
    }
  }
  if (auto e = (*s)->BindStreams(ids[0], ids[1], ids[2])) return e;
  h3_ = std::move(*s);
  h3Started_ = true;
  return {};
}

int QuicConn::cbRecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  // A resumed session whose server allows 0-RTT: requests can go out before the handshake ends.
  if (level == NGTCP2_CRYPTO_LEVEL_EARLY) c->earlyKey_ = true;
  return 0;
}

int QuicConn::cbHandshakeCompleted(ngtcp2_conn*, void* self) {
  // Only noted here; progress() does the work after ngtcp2 has returned from reading the packet.
  static_cast<QuicConn*>(self)->handshakeDone_ = true;
  return 0;
}

const base::Error& QuicConn::errEarlyRejected() { return base::Sentinel<"http3: 0-RTT rejected by the server">(); }

int QuicConn::cbEarlyDataRejected(ngtcp2_conn*, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  // ngtcp2 dropped every stream opened in 0-RTT: the HTTP/3 session starts over once the handshake
  // is done, and the requests sent early are sent again then.
  c->rejected_ = true;
  c->early_ = false;
  if (c->h3_) {
    // h3_ becomes null before the requests are failed, so stream callbacks find no session and
    // doOnce() waits for the handshake. The old session is kept until progress() has a new one
    // running.
    c->oldH3_ = std::move(c->h3_);
    c->oldH3_->FailAll(errEarlyRejected());
  }
  c->h3Started_ = false;
  return 0;
}

// Starts HTTP/3 once streams may be opened (0-RTT keys or a complete handshake); outside of any
// ngtcp2 call, as opening streams requires.
void QuicConn::progress() {
  if (closeErr_) return;
  if (!h3Started_ && (handshakeDone_ || (earlyKey_ && !rejected_))) {
    if (auto e = startH3()) {
      // Before the handshake is done a failure is not final: the dial keeps waiting and the start
      // is tried again at completion. After that there is no later chance, so the connection
      // closes.
      if (handshakeDone_) {
        closeWith(e, true, 0x102);
        return;
      }
    } else {
      early_ = !handshakeDone_;
      ready_.Fire();
    }
  }
  // Without a ticket ready_ and handshake_ fire in the same call. With 0-RTT ready_ comes first,
  // and handshake_ follows when the server has answered and, after a rejection, a new session
  // exists.
  if (handshakeDone_ && h3Started_) {
    oldH3_.reset();
    handshake_.Fire();
  }
}

int QuicConn::cbRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                               void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  if (!c->h3_) return 0;
  auto n = c->h3_->ReadStream(id, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (!n) {
    // The connection cannot be closed from inside ngtcp2's read call, so the cause is stored and a
    // failure returned; OnDatagram() picks it up and closes with this error and code.
    c->cbErr_ = n.error();
    c->cbAppErr_ = c->h3_->AppErrorCode();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Both windows have to be reopened, the stream's and the connection's. If only the stream's
  // were, the connection's would run out after enough responses and stall all of them.
  ngtcp2_conn_extend_max_stream_offset(conn, id, *n);
  ngtcp2_conn_extend_max_offset(conn, *n);
  return 0;
}

int QuicConn::cbAckedStreamDataOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  if (c->h3_) c->h3_->AckedData(id, len);
  return 0;
}

int QuicConn::cbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  // Without the flag the code argument has no meaning, so the stream counts as closed normally.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = kH3NoError;
  if (c->h3_) c->h3_->StreamClosed(id, code);
  return 0;
}

int QuicConn::cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  if (c->h3_) c->h3_->StreamReset(id);
  return 0;
}

int QuicConn::cbStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  if (c->h3_) c->h3_->StreamReset(id);
  return 0;
}

int QuicConn::cbExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* self, void*) {
  auto* c = static_cast<QuicConn*>(self);
  // Counterpart of nghttp3_conn_block_stream() in writePackets(): the server granted more window,
  // so nghttp3 may offer this stream's data again.
  if (c->h3_) c->h3_->Unblock(id);
  return 0;
}

int QuicConn::cbExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  // Firing wakes every request waiting for a free stream; the fresh signal is for those that find
  // the limit used up again.
  c->streamsMore_.Fire();
  c->streamsMore_ = base::Signal();
  return 0;
}

int QuicConn::cbGetNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  // The length is fixed for the same reason as in init(). The ID is registered before the server
  // can learn of it, so packets that use it find this connection.
  cid->datalen = kCIDLen;
  (void)len;
  randomBytes(cid->data, kCIDLen);
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->cids_.push_back(*cid);
  c->pc_->Register(*cid, c->shared_from_this());
  return 0;
}

int QuicConn::cbRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  c->pc_->Unregister(*cid);
  // cids_ mirrors what is registered with the socket, so that closeWith() can remove the rest.
  std::erase_if(c->cids_, [&](const ngtcp2_cid& x) { return ngtcp2_cid_eq(&x, cid); });
  return 0;
}

int QuicConn::cbRecvNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* self) {
  auto* c = static_cast<QuicConn*>(self);
  if (c->p_.QUIC.Tokens)
    c->p_.QUIC.Tokens->Put(c->p_.TokenKey, std::vector<std::uint8_t>(token->base, token->base + token->len));
  return 0;
}

base::Error QuicConn::cryptoError() const {
  if (tls_) {
    if (unsigned st = gnutls_session_get_verify_cert_status(tls_); st != 0) {
      gnutls_datum_t out{};
      std::string text = "certificate verification failed";
      if (gnutls_certificate_verification_status_print(st, GNUTLS_CRT_X509, &out, 0) == 0) {
        text.assign(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
      return base::Errorf("tls: failed to verify certificate: {}", text);
    }
  }
  if (conn_) {
    if (auto alert = ngtcp2_conn_get_tls_alert(conn_); alert != 0) {
      // GnuTLS returns null for an alert it does not know.
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      return base::Errorf("tls: handshake failed: {}", name ? name : "alert");
    }
  }
  return base::Error::New("tls: handshake failed");
}

void QuicConn::OnDatagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (closeErr_ || !conn_) return;
  // Set before path() is called, because the path points into remote_; later packets go to this
  // address as well.
  remote_ = from;
  auto ps = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &ps, &pi, data, len, Now());
  if (rv != 0) {
    // The server has closed the connection. In the draining state nothing may be sent, so no close
    // packet goes out. Code 0x100 with the reason "bye" reads "(code 0x100: bye)", and without a
    // reason "(code 0x100)".
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ce{};
      ngtcp2_conn_get_connection_close_error(conn_, &ce);
      std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
      closeWith(base::Errorf("quic: connection closed by the server (code {:#x}{}{})", ce.error_code,
                             reason.empty() ? "" : ": ", reason),
                false);
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      closeWith(cryptoError(), true);
    } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && cbErr_) {
      // closeWith() takes 0 for "no application code", so a missing code is replaced here.
      closeWith(cbErr_, true, cbAppErr_ ? cbAppErr_ : 0x102);
    } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
      closeWith(base::Errorf("quic: {}", ngtcp2_strerror(rv)), false);
    } else {
      closeWith(base::Errorf("quic: {}", ngtcp2_strerror(rv)), true);
    }
    return;
  }
  // Nothing is sent yet: the receive loop calls Flush() after the whole batch.
  progress();
}

// Aborted streams come first so that their resets go out in these packets, and the timer comes
// last because reading and writing both move ngtcp2's next deadline.
void QuicConn::Flush() {
  if (closeErr_) return;
  processAborts();
  writePackets();
  armTimer();
}

void QuicConn::processAborts() {
  if (!h3_) return;
  // The loop runs outside ngtcp2's read call; shutting a stream down stops both directions, our
  // sending and the server's.
  for (auto id : h3_->TakeAborts()) ngtcp2_conn_shutdown_stream(conn_, id, kH3RequestCancelled);
}

// Moves data from nghttp3 through ngtcp2 to the socket. nghttp3 offers data of one stream, ngtcp2
// packs as much as fits, and the amount taken is reported back so that the next offer starts
// behind it. inWrite_ turns a nested call into a no-op, since both share sendBuf_.
void QuicConn::writePackets() {
  if (closeErr_ || !conn_ || inWrite_) return;
  inWrite_ = true;
  auto ps = path();
  ngtcp2_pkt_info pi{};
  for (int pkts = 0; pkts < 64;) {
    // Stays -1 when no stream has data; ngtcp2 then writes only its own frames, such as
    // acknowledgements and handshake data.
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize cnt = 0;
    if (h3_) {
      cnt = nghttp3_conn_writev_stream(h3_->Raw(), &sid, &fin, vec, 16);
      if (cnt < 0) {
        inWrite_ = false;
        closeWith(base::Errorf("http3: {}", nghttp3_strerror(static_cast<int>(cnt))), true,
                  nghttp3_err_infer_quic_app_error_code(static_cast<int>(cnt)));
        return;
      }
    }
    // Lets ngtcp2 hold a packet open that still has room, so that small pieces from several
    // streams share one datagram.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps, &pi, sendBuf_.data(), sendBuf_.size(), &ndatalen, flags, sid,
                                       reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(cnt), Now());
    if (n < 0) {
      // The data was taken but the packet is not finished, so there is nothing to send yet. A
      // count of 0 is reported too, because a stream's end can come without any bytes; -1 means
      // that nothing was taken.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (h3_ && ndatalen >= 0) nghttp3_conn_add_write_offset(h3_->Raw(), sid, static_cast<size_t>(ndatalen));
        continue;
      }
      // The stream's window is used up. nghttp3 must stop offering it, or the loop would get the
      // same stream again and never finish; cbExtendMaxStreamData() lifts the block.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        nghttp3_conn_block_stream(h3_->Raw(), sid);
        continue;
      }
      // This stream can no longer be written, which concerns only its request: nghttp3 drops it
      // and the others go on.
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        nghttp3_conn_shutdown_stream_write(h3_->Raw(), sid);
        continue;
      }
      inWrite_ = false;
      closeWith(base::Errorf("quic: {}", ngtcp2_strerror(static_cast<int>(n))), false);
      return;
    }
    if (h3_ && ndatalen >= 0) nghttp3_conn_add_write_offset(h3_->Raw(), sid, static_cast<size_t>(ndatalen));
    // Zero means that there is nothing to send or that congestion control allows no more now.
    if (n == 0) break;
    pc_->Send(remote_, sendBuf_.data(), static_cast<std::size_t>(n));
    ++pkts;
  }
  // Called once after the burst, as ngtcp2's pacing expects, not once for each packet.
  ngtcp2_conn_update_pkt_tx_time(conn_, Now());
  inWrite_ = false;
}

void QuicConn::armTimer() {
  if (closeErr_ || !conn_) return;
  auto exp = ngtcp2_conn_get_expiry(conn_);
  // Re-arming for the same moment would only cost a system call.
  if (exp == armedAt_) return;
  armedAt_ = exp;
  // This value means that no deadline is pending.
  if (exp == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  auto now = Now();
  // A deadline already past gives a wait of zero; the unsigned subtraction would otherwise wrap to
  // a huge one.
  auto d = exp > now ? std::chrono::nanoseconds(exp - now) : std::chrono::nanoseconds(0);
  timer_.expires_after(d);
  // The weak pointer keeps a pending timer from holding the connection alive. Setting a new expiry
  // cancels the old wait, which ends here with an error and does nothing.
  timer_.async_wait([w = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      // The wait is over, so the same deadline must be armed again if ngtcp2 still reports it; a
      // stale armedAt_ would make armTimer() skip it.
      c->armedAt_ = 0;
      c->onTimer();
    }
  });
}

void QuicConn::onTimer() {
  if (closeErr_ || !conn_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    // After either timeout the connection ends silently, with no close packet.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      closeWith(base::Error::New("quic: idle timeout, no recent network activity"), false);
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      closeWith(base::Error::New("quic: handshake timeout, no recent network activity"), false);
    } else {
      closeWith(base::Errorf("quic: {}", ngtcp2_strerror(rv)), true);
    }
    return;
  }
  writePackets();
  armTimer();
}

void QuicConn::closeWith(base::Error err, bool sendClose, uint64_t appCode) {
  // The first error stays and later calls do nothing. It is stored before anything else, so that
  // code woken or called from here on already sees the connection as closed.
  if (closeErr_) return;
  closeErr_ = err;
  if (sendClose && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    // With an application code the server gets an HTTP/3 error; without one, ngtcp2's default
    // transport close.
    if (appCode) ngtcp2_connection_close_error_set_application_error(&ce, appCode, nullptr, 0);
    auto ps = path();
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps, &pi, sendBuf_.data(), sendBuf_.size(), &ce, Now());
    if (n > 0) pc_->Send(remote_, sendBuf_.data(), static_cast<std::size_t>(n));
  }
  timer_.cancel();
  for (const auto& cid : cids_) pc_->Unregister(cid);
  cids_.clear();
  // Requests get their error before the signals fire. A session set aside after a 0-RTT rejection
  // is failed as well.
  if (h3_) h3_->FailAll(err);
  if (oldH3_) oldH3_->FailAll(err);
  // Whoever waits for the dial, the handshake or a free stream must wake now, since none of these
  // events can come any more. Each of them then finds closeErr_ set.
  ready_.Fire();
  handshake_.Fire();
  streamsMore_.Fire();
}

void QuicConn::fail(base::Error err) { closeWith(std::move(err), false); }

void QuicConn::OnSocketClosed() { fail(base::Error::New("quic: the udp socket is closed")); }

void QuicConn::Close() { closeWith(base::Error::New("quic: connection closed"), true, kH3NoError); }

asio::awaitable<base::Result<Response>> QuicConn::Do(base::CancellationPtr ctx, const Request& req,
                                                     std::size_t maxBody) {
  auto self = shared_from_this();
  auto u = boost::urls::parse_uri(req.url);
  if (!u) co_return base::Fail(base::Errorf("http3: invalid url {:?}: {}", req.url, u.error().message()));
  std::string authority(u->encoded_host_and_port());
  std::string pathq(u->encoded_path());
  if (pathq.empty()) pathq = "/";
  if (u->has_query()) {
    pathq += '?';
    pathq += u->encoded_query();
  }
  std::vector<std::pair<std::string, std::string>> hdrs;
  hdrs.reserve(req.headers.size() + 4);
  // HTTP/3 requires the pseudo-headers to come before all regular fields.
  hdrs.emplace_back(":method", req.method);
  hdrs.emplace_back(":scheme", "https");
  hdrs.emplace_back(":authority", authority);
  hdrs.emplace_back(":path", pathq);
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    // HTTP/3 treats field names with capital letters as malformed. The names skipped next describe
    // a single HTTP/1 connection and are not allowed here, and :authority takes the place of Host.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "host" || name == "connection" || name == "keep-alive" || name == "transfer-encoding") continue;
    hdrs.emplace_back(std::move(name), v);
  }

  for (int attempt = 0;; ++attempt) {
    auto r = co_await doOnce(ctx, hdrs, maxBody);
    // Only a 0-RTT rejection is worth a second try, and only once: attempt 0 fails with it, the
    // handshake completes, and attempt 1 returns whatever it gets. Any other error goes to the
    // caller at once.
    if (r || attempt > 0 || !r.error().Is(errEarlyRejected())) co_return r;
    // Sent in 0-RTT and rejected: once the handshake is complete, again on a fresh HTTP/3 session.
    if (!handshake_.Fired()) co_await (handshake_.Wait() || ctx->Wait());
    // handshake_ also fires when the connection closes, so the error is checked before the signal.
    if (closeErr_) co_return base::Fail(closeErr_);
    if (!handshake_.Fired()) co_return base::Fail(ctx->Err());
  }
}

asio::awaitable<base::Result<Response>> QuicConn::doOnce(base::CancellationPtr ctx,
                                                         const std::vector<std::pair<std::string, std::string>>& hdrs,
                                                         std::size_t maxBody) {
  auto self = shared_from_this();
  int64_t id = -1;
  // Every wait below goes back to the top, because meanwhile the connection may have closed, the
  // session may have been replaced or the server may have announced that it is going away.
  for (;;) {
    if (closeErr_) co_return base::Fail(closeErr_);
    if (!h3_) {
      // 0-RTT was refused: HTTP/3 starts again once the handshake is complete.
      co_await (handshake_.Wait() || ctx->Wait());
      if (ctx->Done()) co_return base::Fail(ctx->Err());
      continue;
    }
    if (h3_->GoingAway()) co_return base::Fail(base::Error::New("http3: the server is going away"));
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) break;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::Fail(base::Errorf("quic: {}", ngtcp2_strerror(rv)));
    // All streams the server allows are in use: wait until it allows more.
    auto more = streamsMore_;
    co_await (more.Wait() || ctx->Wait());
    if (ctx->Done()) co_return base::Fail(ctx->Err());
  }
  auto r = std::make_shared<streamReq>();
  r->maxBody = maxBody;
  // The stream is already open in ngtcp2 at this point, so a failed submit has to shut it down.
  if (auto e = h3_->Submit(id, hdrs, r)) {
    ngtcp2_conn_shutdown_stream(conn_, id, kH3RequestCancelled);
    co_return base::Fail(e);
  }
  writePackets();
  armTimer();
  // Writing can already have failed the connection and with it this request, in which case there
  // is nothing to wait for.
  if (!r->done) co_await (r->sig.Wait() || ctx->Wait());
  if (!r->done) {
    // The caller gave up: reset the stream so that the server stops.
    if (!closeErr_ && h3_) {
      h3_->Abandon(id, ctx->Err());
      // Both libraries have to be told: nghttp3 forgets the request, and ngtcp2 resets the stream
      // on the wire with the packets written next.
      ngtcp2_conn_shutdown_stream(conn_, id, kH3RequestCancelled);
      writePackets();
      armTimer();
    }
    co_return base::Fail(ctx->Err());
  }
  if (r->err) co_return base::Fail(r->err);
  // The answer was cut off while the server may still be sending, so the pending abort goes out
  // now rather than with the next received datagram.
  if (r->resp.bodyTruncated) {
    processAborts();
    writePackets();
    armTimer();
  }
  co_return std::move(r->resp);
}

}  // namespace tarnwick::upstream::http::h3
