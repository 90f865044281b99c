#include "upstream/tls_conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

namespace tarnwick::upstream {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
namespace ssl = asio::ssl;

// ---- session cache ----

ClientSessionCache::ClientSessionCache(std::size_t capacity) : cap_(capacity ? capacity : 1) {}

ClientSessionCache::~ClientSessionCache() {
  for (auto& [k, s] : lru_) SSL_SESSION_free(s);
}

// Takes over the caller's reference to s. A known key has its old session freed and replaced and
// moves to the front; splice keeps list iterators valid, so idx_ needs no update.
void ClientSessionCache::Put(const std::string& key, SSL_SESSION* s) {
  std::lock_guard lk(mu_);
  if (auto it = idx_.find(key); it != idx_.end()) {
    SSL_SESSION_free(it->second->second);
    it->second->second = s;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(key, s);
  idx_[key] = lru_.begin();
  if (lru_.size() > cap_) {
    auto& [k, old] = lru_.back();
    SSL_SESSION_free(old);
    // k refers into the list node, so the index entry must go before the node does. With cap_ 2,
    // putting a, b and c evicts a.
    idx_.erase(k);
    lru_.pop_back();
  }
}

SSL_SESSION* ClientSessionCache::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(key);
  if (it == idx_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  SSL_SESSION* s = it->second->second;
  // The caller gets a reference of its own and must free it. Without it, a Put on another thread
  // could destroy the session right after the unlock.
  SSL_SESSION_up_ref(s);
  return s;
}

std::size_t ClientSessionCache::Len() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

// ---- context ----

namespace {

// What a context's callbacks need: where new sessions go and under which key.
struct ContextState {
  std::shared_ptr<ClientSessionCache> cache;
  std::string key;
};

// The slot is registered once for the process, and storing and looking up the state must both use
// it.
int contextStateIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

ContextState* contextState(SSL_CTX* c) {
  return static_cast<ContextState*>(SSL_CTX_get_ex_data(c, contextStateIndex()));
}

// OpenSSL passes a reference to sess: returning 1 keeps it, 0 gives it back. TLS 1.3 tickets
// arrive after the handshake, so this may run inside a later read, and the state must still be
// alive then.
int onNewSession(SSL* s, SSL_SESSION* sess) {
  auto* st = contextState(SSL_get_SSL_CTX(s));
  if (!st || !st->cache || !SSL_SESSION_is_resumable(sess)) return 0;
  st->cache->Put(st->key, sess);
  return 1;  // the cache owns the reference now
}

std::string opensslError(std::string_view what) {
  // Reports the oldest queued error and drops the rest, so they do not show up in a later,
  // unrelated message.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

bool isIPLiteral(const std::string& s) {
  error_code ec;
  asio::ip::make_address(s, ec);
  return !ec;
}

}  // namespace

core::Result<std::shared_ptr<asio::ssl::context>> NewTLSContext(const TLSConfig& cfg) {
  auto st = std::make_shared<ContextState>(ContextState{cfg.ClientSessionCache, cfg.ServerName});
  std::shared_ptr<ssl::context> c(new ssl::context(ssl::context::tls_client), [st](ssl::context* p) { delete p; });
  SSL_CTX* sc = c->native_handle();
  SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  if (cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(sc, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
    if (cfg.RootCAs) {
      X509_STORE* store = X509_STORE_new();
      if (!store) return core::Fail(core::Error::New(opensslError("failed to create trust store")));
      for (const auto& cert : *cfg.RootCAs) {
        if (cert && X509_STORE_add_cert(store, cert.get()) != 1) {
          // A duplicate certificate is harmless; anything else is not.
          const unsigned long e = ERR_peek_last_error();
          if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            X509_STORE_free(store);
            return core::Fail(core::Error::New(opensslError("failed to add root certificate")));
          }
          ERR_clear_error();
        }
      }
      SSL_CTX_set_cert_store(sc, store);  // the context owns it now
    } else if (SSL_CTX_set_default_verify_paths(sc) != 1) {
      return core::Fail(core::Error::New(opensslError("failed to load system roots")));
    }
  }
  if (!cfg.NextProtos.empty()) {
    std::string wire;
    for (const auto& p : cfg.NextProtos) {
      if (p.empty() || p.size() > 255) return core::Fail(core::Errorf("invalid ALPN protocol {:?}", p));
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (SSL_CTX_set_alpn_protos(sc, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return core::Fail(core::Error::New(opensslError("failed to set ALPN")));
    }
  }
  if (cfg.ClientSessionCache) {
    SSL_CTX_set_session_cache_mode(sc, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(sc, onNewSession);
  }
  SSL_CTX_set_ex_data(sc, contextStateIndex(), st.get());
  return c;
}

// ---- connection ----

namespace {

constexpr auto kNoDeadline = Clock::time_point::max();

class tlsConn final : public TLSConn, public std::enable_shared_from_this<tlsConn> {
 public:
  tlsConn(asio::ip::tcp::socket sock, std::shared_ptr<ssl::context> tls, const TLSConfig& cfg)
      : strand_(asio::make_strand(sock.get_executor())),
        tls_(std::move(tls)),
        stream_(std::move(sock), *tls_),
        readTimer_(strand_),
        writeTimer_(strand_),
        writeTurn_(strand_),
        serverName_(cfg.ServerName),
        verify_(!cfg.InsecureSkipVerify) {
    error_code ec;
    auto ep = stream_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = ep.address();
    setup(cfg);
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    co_return co_await asio::co_spawn(
        strand_, [self = shared_from_this(), buf]() { return self->readOnStrand(buf); }, asio::use_awaitable);
  }

  asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override {
    co_return co_await asio::co_spawn(
        strand_, [self = shared_from_this(), buf]() { return self->writeOnStrand(buf); }, asio::use_awaitable);
  }

  void SetReadDeadline(Clock::time_point t) override {
    readDdl_.store(t.time_since_epoch().count());
    asio::post(strand_, [self = shared_from_this()] { self->readTimer_.cancel(); });
  }
  void SetWriteDeadline(Clock::time_point t) override {
    writeDdl_.store(t.time_since_epoch().count());
    asio::post(strand_, [self = shared_from_this()] { self->writeTimer_.cancel(); });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      error_code ec;
      self->readTimer_.cancel();
      self->writeTimer_.cancel();
      self->writeTurn_.cancel();
      self->stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      self->stream_.next_layer().close(ec);
    });
  }

  bool IsDatagram() const override { return false; }
  std::optional<asio::ip::address> RemoteIP() const override { return remote_; }

  asio::awaitable<core::Error> Handshake(core::CtxPtr ctx) override {
    auto err = co_await asio::co_spawn(
        strand_, [self = shared_from_this(), ctx]() { return self->handshakeOnStrand(ctx); }, asio::use_awaitable);
    if (err) Close();
    co_return err;
  }

  bool SessionReused() const override { return reused_.load(); }
  std::string NegotiatedProtocol() const override {
    std::lock_guard lk(alpnMu_);
    return alpn_;
  }

 private:
  using Strand = asio::strand<asio::any_io_executor>;

  void setup(const TLSConfig& cfg) {
    SSL* s = stream_.native_handle();
    const bool ip = isIPLiteral(cfg.ServerName);
    // SNI carries names only (RFC 6066).
    if (!cfg.ServerName.empty() && !ip) SSL_set_tlsext_host_name(s, cfg.ServerName.c_str());
    // Verifying the peer alone proves the chain, not the host, so the expected name or address is
    // set here. The flag refuses wildcards within a label, such as w*.example.com; *.example.com
    // still matches.
    if (verify_ && !cfg.ServerName.empty()) {
      X509_VERIFY_PARAM* p = SSL_get0_param(s);
      X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(p, cfg.ServerName.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(p, cfg.ServerName.c_str(), cfg.ServerName.size());
      }
    }
    if (auto* st = contextState(tls_->native_handle()); st && st->cache) {
      if (SSL_SESSION* sess = st->cache->Get(st->key)) {
        // The connection takes its own reference, so the one from Get is freed right after.
        SSL_set_session(s, sess);
        SSL_SESSION_free(sess);
      }
    }
  }

  // Waits until the deadline held in ddl passes. Moving the deadline wakes the wait (the setter
  // cancels the timer) so that it starts over with the new value. Returns early when cancelled.
  asio::awaitable<void> waitDeadline(asio::steady_timer& timer, const std::atomic<Clock::rep>& ddl) {
    for (;;) {
      const Clock::time_point t{Clock::duration{ddl.load()}};
      if (t != kNoDeadline && Clock::now() >= t) co_return;
      timer.expires_at(t);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) continue;  // fired: the loop head sees the passed deadline
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none || closed_.load()) co_return;
    }
  }

  static bool passed(const std::atomic<Clock::rep>& ddl) {
    const Clock::time_point t{Clock::duration{ddl.load()}};
    return t != kNoDeadline && Clock::now() >= t;
  }

  Error mapError(const error_code& ec) const {
    if (closed_.load()) return dns::ErrClosed();
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return dns::ErrEOF();
    return Error::FromCode(ec);
  }

  asio::awaitable<Result<std::size_t>> readOnStrand(std::span<std::uint8_t> buf) {
    if (closed_.load()) co_return core::Fail(dns::ErrClosed());
    if (passed(readDdl_)) co_return core::Fail(dns::ErrTimeout());
    auto r =
        co_await (stream_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable)) ||
                  waitDeadline(readTimer_, readDdl_));
    if (r.index() == 1) co_return core::Fail(closed_.load() ? dns::ErrClosed() : dns::ErrTimeout());
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return core::Fail(mapError(ec));
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> writeOnStrand(std::span<const std::uint8_t> buf) {
    // One write at a time: a TLS record stream cannot interleave frames.
    while (writing_ && !closed_.load()) {
      writeTurn_.expires_at(kNoDeadline);
      co_await writeTurn_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_.load()) co_return core::Fail(dns::ErrClosed());
    if (writeBroken_) co_return core::Fail(writeBroken_);
    if (passed(writeDdl_)) co_return core::Fail(dns::ErrTimeout());
    writing_ = true;
    auto r = co_await (
        asio::async_write(stream_, asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable)) ||
        waitDeadline(writeTimer_, writeDdl_));
    writing_ = false;
    writeTurn_.cancel();
    Result<std::size_t> out;
    if (r.index() == 1) {
      out = core::Fail(closed_.load() ? dns::ErrClosed() : dns::ErrTimeout());
    } else if (auto [ec, n] = std::get<0>(r); ec) {
      out = core::Fail(mapError(ec));
    } else {
      out = n;
    }
    // A write cut short leaves part of a record on the wire; the stream cannot carry more.
    if (!out) writeBroken_ = out.error();
    co_return out;
  }

  asio::awaitable<core::Error> handshakeOnStrand(core::CtxPtr ctx) {
    if (closed_.load()) co_return dns::ErrClosed();
    if (verify_ && serverName_.empty()) {
      co_return core::Error::New("tls: either the server name or insecure mode must be set");
    }
    auto r = co_await (stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                       ctx->Wait());
    if (r.index() == 1) co_return core::Wrapf(ctx->Err(), "tls handshake with {}: ", serverName_);
    auto [ec] = std::get<0>(r);
    SSL* s = stream_.native_handle();
    if (ec) {
      ERR_clear_error();
      const long vr = SSL_get_verify_result(s);
      if (verify_ && vr != X509_V_OK) {
        co_return core::Error::FromCode(ec, fmt::format("tls handshake with {}: certificate verify failed: {}",
                                                        serverName_, X509_verify_cert_error_string(vr)));
      }
      if (closed_.load()) co_return dns::ErrClosed();
      co_return core::Error::FromCode(ec, fmt::format("tls handshake with {}: {}", serverName_, ec.message()));
    }
    reused_.store(SSL_session_reused(s) == 1);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s, &proto, &len);
    {
      std::lock_guard lk(alpnMu_);
      alpn_.assign(reinterpret_cast<const char*>(proto), proto ? len : 0);
    }
    co_return core::Error{};
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;
  ssl::stream<asio::ip::tcp::socket> stream_;
  asio::steady_timer readTimer_, writeTimer_;
  asio::steady_timer writeTurn_;  // wakes writers waiting for their turn
  std::atomic<Clock::rep> readDdl_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> writeDdl_{kNoDeadline.time_since_epoch().count()};
  std::atomic<bool> closed_{false};
  bool writing_ = false;  // strand only
  Error writeBroken_;     // strand only
  std::optional<asio::ip::address> remote_;
  const std::string serverName_;
  const bool verify_;
  std::atomic<bool> reused_{false};
  mutable std::mutex alpnMu_;
  std::string alpn_;
};

}  // namespace

TLSConnPtr TLSConn::New(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> tls, const TLSConfig& cfg) {
  return std::make_shared<tlsConn>(std::move(sock), std::move(tls), cfg);
}

}  // namespace tarnwick::upstream
