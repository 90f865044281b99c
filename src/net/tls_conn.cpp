/*
 * Turns TLS settings into an OpenSSL client context and runs an encrypted, deadline-aware
 * connection over a connected TCP socket. Sessions go round in a loop: OpenSSL hands a new one to
 * onNewSession, which caches it under the context's key, and setup offers it when the next
 * connection is built on that context. Handshake has to succeed before Read and Write can carry
 * data. Calls may come from different threads, so stream work hops onto the connection's strand,
 * while the state read outside it is atomic, locked or fixed at construction. Deadlines, an ended
 * context and Close abort a pending operation, and the abort is then reported as its cause.
 */
#include "net/tls_conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

namespace tarnwick::net {

using boost::system::error_code;
namespace ssl = asio::ssl;

// ---- session cache ----

ClientSessionCache::ClientSessionCache(std::size_t capacity) : cap_(capacity ? capacity : 1) {}

// Drops only the cache's own references; a session that Get handed out lives on until its holder
// frees it.
ClientSessionCache::~ClientSessionCache() {
  for (auto& [k, s] : lru_) SSL_SESSION_free(s);
}

void ClientSessionCache::Put(const std::string& key, SSL_SESSION* s) {
  std::lock_guard lk(mu_);
  if (auto it = idx_.find(key); it != idx_.end()) {
    // The entry owns one reference, so the old session's is released before the new one takes its
    // place. The size stays the same and nothing needs evicting.
    SSL_SESSION_free(it->second->second);
    it->second->second = s;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(key, s);
  idx_[key] = lru_.begin();
  // One insertion exceeds the capacity by at most one, so a single eviction is enough. With
  // capacity 1 and A cached, storing B makes the size 2 and drops A.
  if (lru_.size() > cap_) {
    auto& [k, old] = lru_.back();
    SSL_SESSION_free(old);
    // k refers to the string inside the list node, so the index entry has to go before pop_back
    // destroys that node.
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
  // The reference is taken under the lock; otherwise a concurrent Put could free the session
  // between the lookup and the caller's use of it.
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

// Reserves the slot for ContextState once per process; the static's initialization is thread-safe,
// and every context then uses the same index.
int contextStateIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

ContextState* contextState(SSL_CTX* c) {
  return static_cast<ContextState*>(SSL_CTX_get_ex_data(c, contextStateIndex()));
}

// OpenSSL calls this with a reference to sess. Returning 1 keeps that reference for the cache;
// returning 0 leaves it to OpenSSL to release. With TLS 1.3, tickets arrive after the handshake,
// so this can also run during a Read.
int onNewSession(SSL* s, SSL_SESSION* sess) {
  auto* st = contextState(SSL_get_SSL_CTX(s));
  if (!st || !st->cache || !SSL_SESSION_is_resumable(sess)) return 0;
  st->cache->Put(st->key, sess);
  return 1;  // the cache owns the reference now
}

// Reports the oldest queued error and clears the rest, because the queue is per thread and a
// leftover could be taken for the failure of a later TLS call.
std::string opensslError(std::string_view what) {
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

base::Result<std::shared_ptr<asio::ssl::context>> NewTLSContext(const TLSConfig& cfg) {
  auto st = std::make_shared<ContextState>(ContextState{cfg.ClientSessionCache, cfg.ServerName});
  // The deleter holds st because the SSL_CTX stores just a raw pointer to it; the callback state
  // thus lives at least as long as the context.
  std::shared_ptr<ssl::context> c(new ssl::context(ssl::context::tls_client), [st](ssl::context* p) { delete p; });
  SSL_CTX* sc = c->native_handle();
  SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  if (cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(sc, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
    if (cfg.RootCAs) {
      cfg.RootCAs->Install(sc);
    } else if (SSL_CTX_set_default_verify_paths(sc) != 1) {
      return base::Fail(base::Error::New(opensslError("failed to load system roots")));
    }
  }
  if (!cfg.NextProtos.empty()) {
    std::string wire;
    for (const auto& p : cfg.NextProtos) {
      // Each name goes on the wire behind a single length byte, so it must be 1 to 255 bytes long.
      // "dot" becomes the byte 3 followed by its three letters, 4 bytes in all.
      if (p.empty() || p.size() > 255) return base::Fail(base::Errorf("invalid ALPN protocol {:?}", p));
      wire += static_cast<char>(p.size());
      wire += p;
    }
    // Unlike most OpenSSL setters, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(sc, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return base::Fail(base::Error::New(opensslError("failed to set ALPN")));
    }
  }
  if (cfg.ClientSessionCache) {
    // Client mode makes OpenSSL report new sessions, and the second flag keeps them out of the
    // context's internal store, leaving the shared cache as the one place they are kept.
    SSL_CTX_set_session_cache_mode(sc, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(sc, onNewSession);
  }
  SSL_CTX_set_ex_data(sc, contextStateIndex(), st.get());
  return c;
}

// ---- connection ----

namespace {

constexpr auto kNoDeadline = Clock::time_point::max();

// Every operation on the ssl stream, its timers and the fields marked "strand" runs on strand_: an
// operation first moves its coroutine onto the strand (the completion of a post bound to the strand
// resumes it there), and every later completion is bound to the strand as well. Deadlines are
// timers that cancel the operation of their direction when they fire.
class tlsConn final : public TLSConn, public std::enable_shared_from_this<tlsConn> {
 public:
  // Members are initialized in declaration order, so strand_ reads the socket's executor before
  // stream_ moves the socket away. The remote address is saved now because a closed socket can no
  // longer supply it; if the lookup fails, remote_ stays empty.
  tlsConn(asio::ip::tcp::socket sock, std::shared_ptr<ssl::context> tls, const TLSConfig& cfg)
      : strand_(asio::make_strand(sock.get_executor())),
        tls_(std::move(tls)),
        stream_(std::move(sock), *tls_),
        read_(strand_),
        write_(strand_),
        writeTurn_(strand_),
        serverName_(cfg.ServerName),
        verify_(!cfg.InsecureSkipVerify) {
    error_code ec;
    auto ep = stream_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = ep.address();
    setup(cfg);
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // Keeps the connection alive across the suspensions below, even if the caller drops its last
    // pointer meanwhile.
    auto self = shared_from_this();
    co_await asio::post(asio::bind_executor(strand_, asio::use_awaitable));
    // Checked on the strand, in the same turn that starts the read. Close sets the flag before it
    // posts its work, so a read that misses the flag is already pending when that work closes the
    // socket, and is aborted by it.
    if (closed_.load()) co_return base::Fail(dns::ErrClosed());
    if (passed(read_.ddl)) co_return base::Fail(dns::ErrTimeout());
    startOp(read_);
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(read_.sig.slot(),
                                     asio::bind_executor(strand_, asio::as_tuple(asio::use_awaitable))));
    const bool timedOut = endOp(read_);
    if (ec) co_return base::Fail(mapError(ec, timedOut));
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override {
    auto self = shared_from_this();
    co_await asio::post(asio::bind_executor(strand_, asio::use_awaitable));
    // One write at a time: frames of a TLS record stream cannot interleave.
    while (writing_ && !closed_.load()) {
      writeTurn_.expires_at(kNoDeadline);
      co_await writeTurn_.async_wait(asio::bind_executor(strand_, asio::as_tuple(asio::use_awaitable)));
    }
    if (closed_.load()) co_return base::Fail(dns::ErrClosed());
    // Once a write has failed, each later one gets the same stored error without touching the
    // stream.
    if (writeBroken_) co_return base::Fail(writeBroken_);
    if (passed(write_.ddl)) co_return base::Fail(dns::ErrTimeout());
    writing_ = true;
    startOp(write_);
    auto [ec, n] = co_await asio::async_write(
        stream_, asio::buffer(buf.data(), buf.size()),
        asio::bind_cancellation_slot(write_.sig.slot(),
                                     asio::bind_executor(strand_, asio::as_tuple(asio::use_awaitable))));
    const bool timedOut = endOp(write_);
    writing_ = false;
    // Wakes the waiting writers: the first to run finds writing_ clear and takes the turn, and the
    // others see it set again and go back to waiting.
    writeTurn_.cancel();
    if (ec) {
      // A write cut short leaves part of a record on the wire; the stream cannot carry more.
      writeBroken_ = mapError(ec, timedOut);
      co_return base::Fail(writeBroken_);
    }
    co_return n;
  }

  void SetReadDeadline(Clock::time_point t) override { setDeadline(read_, t); }
  void SetWriteDeadline(Clock::time_point t) override { setDeadline(write_, t); }

  void Close() override {
    // The first call does the work and later ones return at once. The flag is set before the
    // socket is closed so that operations aborted by the closing are reported as closed by
    // mapError.
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      error_code ec;
      self->read_.timer.cancel();
      self->write_.timer.cancel();
      self->writeTurn_.cancel();
      self->hsWait_.emit(asio::cancellation_type::terminal);
      self->stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      self->stream_.next_layer().close(ec);
    });
  }

  bool IsDatagram() const override { return false; }
  std::optional<asio::ip::address> RemoteIP() const override { return remote_; }

  asio::awaitable<base::Error> Handshake(base::CancellationPtr ctx) override {
    auto err = co_await handshake(std::move(ctx));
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

  // One direction: its deadline, the timer that enforces it and the signal that cancels the
  // operation in flight.
  struct direction {
    explicit direction(const Strand& s) : timer(s) {}
    // Atomic because a setter may store it from any thread while the strand reads it; it holds the
    // clock's tick count.
    std::atomic<Clock::rep> ddl{kNoDeadline.time_since_epoch().count()};
    asio::steady_timer timer;       // strand
    asio::cancellation_signal sig;  // strand
    bool active = false;            // strand
    bool timedOut = false;          // strand
    std::uint64_t gen = 0;          // strand: tells a stale timer completion from a live one
  };

  static Clock::time_point load(const std::atomic<Clock::rep>& a) {
    return Clock::time_point{Clock::duration{a.load()}};
  }
  static bool passed(const std::atomic<Clock::rep>& a) {
    const auto t = load(a);
    return t != kNoDeadline && Clock::now() >= t;
  }

  void startOp(direction& d) {
    d.active = true;
    d.timedOut = false;
    ++d.gen;
    arm(d);
  }
  // Cancelling cannot recall a timer completion that is already queued, so the generation is
  // raised too. If a read starts at gen 1, its timer captures 1, the end makes it 2 and the next
  // read 3; the late completion carrying 1 is then ignored instead of cancelling the new read.
  bool endOp(direction& d) {
    d.active = false;
    ++d.gen;
    d.timer.cancel();
    return d.timedOut;
  }

  // (Re)starts the timer of d for its current deadline. Strand only.
  void arm(direction& d) {
    const auto t = load(d.ddl);
    if (t == kNoDeadline) {
      d.timer.cancel();
      return;
    }
    // Setting the expiry cancels any wait still pending on this timer. A time already past
    // completes at once, which is how a deadline set to the past interrupts a running operation.
    d.timer.expires_at(t);
    d.timer.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), &d, gen = d.gen](error_code ec) {
      if (ec || !d.active || gen != d.gen) return;
      if (!passed(d.ddl)) {  // moved later meanwhile
        self->arm(d);
        return;
      }
      d.timedOut = true;
      d.sig.emit(asio::cancellation_type::terminal);
    }));
  }

  // The store takes effect immediately for operations yet to start, while the posted part re-arms
  // the timer for one in flight. Capturing d by reference is sound because self keeps the object
  // holding it alive.
  void setDeadline(direction& d, Clock::time_point t) {
    d.ddl.store(t.time_since_epoch().count());
    asio::post(strand_, [self = shared_from_this(), &d] {
      if (!d.active) return;
      ++d.gen;  // the pending wait, if any, is now stale
      self->arm(d);
    });
  }

  // The order matters: closing and timing out both surface as an aborted operation, so those
  // causes are tested before the code itself. A peer that drops TCP without a TLS close
  // notification counts as end of stream.
  Error mapError(const error_code& ec, bool timedOut) const {
    if (closed_.load()) return dns::ErrClosed();
    if (timedOut) return dns::ErrTimeout();
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return dns::ErrEOF();
    return Error::FromCode(ec);
  }

  // Has to run before the handshake, since the server name and the offered session go out in the
  // first message and the name check is part of certificate verification.
  void setup(const TLSConfig& cfg) {
    SSL* s = stream_.native_handle();
    const bool ip = isIPLiteral(cfg.ServerName);
    // SNI carries names only (RFC 6066).
    if (!cfg.ServerName.empty() && !ip) SSL_set_tlsext_host_name(s, cfg.ServerName.c_str());
    if (verify_ && !cfg.ServerName.empty()) {
      X509_VERIFY_PARAM* p = SSL_get0_param(s);
      // A wildcard must fill a whole label: "*.example" can match, "d*.example" cannot.
      X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(p, cfg.ServerName.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(p, cfg.ServerName.c_str(), cfg.ServerName.size());
      }
    }
    if (auto* st = contextState(tls_->native_handle()); st && st->cache) {
      if (SSL_SESSION* sess = st->cache->Get(st->key)) {
        SSL_set_session(s, sess);
        // SSL_set_session takes its own reference, so the one Get returned is released here.
        SSL_SESSION_free(sess);
      }
    }
  }

  asio::awaitable<base::Error> handshake(base::CancellationPtr ctx) {
    auto self = shared_from_this();
    co_await asio::post(asio::bind_executor(strand_, asio::use_awaitable));
    if (closed_.load()) co_return dns::ErrClosed();
    // Without a name, setup installs no name check, and any certificate chaining to a trusted root
    // would pass; such a connection is refused instead.
    if (verify_ && serverName_.empty()) {
      co_return base::Error::New("tls: either the server name or insecure mode must be set");
    }
    // The end of ctx cancels the handshake; the wait is withdrawn once the handshake is over. The
    // state is shared with the wait's handler, which may run after this frame has moved on.
    struct hsState {
      asio::cancellation_signal sig;
      bool ctxEnded = false;  // strand
      bool over = false;      // strand
    };
    auto st = std::make_shared<hsState>();
    ctx->AsyncWait(asio::bind_cancellation_slot(hsWait_.slot(), asio::bind_executor(strand_, [st, ctx] {
                                                  if (st->over || !ctx->Done()) return;
                                                  st->ctxEnded = true;
                                                  st->sig.emit(asio::cancellation_type::terminal);
                                                })));
    auto [ec] = co_await stream_.async_handshake(
        ssl::stream_base::client,
        asio::bind_cancellation_slot(st->sig.slot(),
                                     asio::bind_executor(strand_, asio::as_tuple(asio::use_awaitable))));
    // Set before the wait is withdrawn, so if its handler still runs, it returns without
    // cancelling anything.
    st->over = true;
    st->sig.slot().clear();
    hsWait_.emit(asio::cancellation_type::terminal);
    const bool ctxEnded = st->ctxEnded;

    // Tested before ec so the caller sees the context's error rather than a bare abort. It also
    // fails a handshake that completed just as the context ended.
    if (ctxEnded) co_return base::Wrapf(ctx->Err(), "tls handshake with {}: ", serverName_);
    SSL* s = stream_.native_handle();
    if (ec) {
      ERR_clear_error();
      // ec says merely that the handshake failed; the verify result names the certificate problem,
      // such as an expired one, and so takes precedence in the message.
      const long vr = SSL_get_verify_result(s);
      if (verify_ && vr != X509_V_OK) {
        co_return base::Error::FromCode(ec, fmt::format("tls handshake with {}: certificate verify failed: {}",
                                                        serverName_, X509_verify_cert_error_string(vr)));
      }
      if (closed_.load()) co_return dns::ErrClosed();
      co_return base::Error::FromCode(ec, fmt::format("tls handshake with {}: {}", serverName_, ec.message()));
    }
    reused_.store(SSL_session_reused(s) == 1);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s, &proto, &len);
    {
      std::lock_guard lk(alpnMu_);
      // OpenSSL returns a pointer and a length without a terminating zero, and a null pointer when
      // nothing was negotiated, which leaves alpn_ empty.
      alpn_.assign(reinterpret_cast<const char*>(proto), proto ? len : 0);
    }
    co_return base::Error{};
  }

  Strand strand_;
  // Declared before stream_, which is built from it and destroyed first.
  std::shared_ptr<ssl::context> tls_;
  ssl::stream<asio::ip::tcp::socket> stream_;
  direction read_, write_;
  asio::steady_timer writeTurn_;      // wakes writers waiting for their turn
  asio::cancellation_signal hsWait_;  // strand: withdraws the handshake's wait on its context
  std::atomic<bool> closed_{false};
  bool writing_ = false;  // strand
  Error writeBroken_;     // strand
  std::optional<asio::ip::address> remote_;
  const std::string serverName_;
  const bool verify_;
  std::atomic<bool> reused_{false};
  mutable std::mutex alpnMu_;
  std::string alpn_;
};

}  // namespace

TLSConnPtr TLSConn::New(asio::ip::tcp::socket sock, std::shared_ptr<asio::ssl::context> tls, const TLSConfig& cfg) {
  // Shared ownership is required from the start, because the operations call shared_from_this.
  return std::make_shared<tlsConn>(std::move(sock), std::move(tls), cfg);
}

}  // namespace tarnwick::net
