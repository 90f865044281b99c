/*
 * Runs many requests at once over one TLS connection, with nghttp2 doing the framing. The session
 * does no I/O: received bytes go in through Feed, whose callbacks fill the streams, and bytes to
 * send come out through TakeOutput. The connection around it owns the socket, a read loop and a
 * write loop that runs only while there is output, and guards the session with mu_. A request is
 * submitted, flushed and then waits on a channel until its stream finishes or its context ends.
 * Whatever queues frames must be followed by a flush, or they stay in the session.
 */
#include "upstream/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "upstream/transport.h"
#include "util/spawn.h"

namespace tarnwick::upstream::http {

using base::Error;
using base::Result;
using boost::system::error_code;

namespace {

// The server's address for a log line; empty when the socket does not know it.
std::string peerOf(const net::TLSConn& c) {
  auto ip = c.RemoteIP();
  return ip ? ip->to_string() : std::string();
}

constexpr std::size_t kReadBuffer = 16 * 1024;
// Before the server's SETTINGS arrive, assume a common stream limit instead of "unlimited".
constexpr std::size_t kAssumedMaxStreams = 100;

Error nghttp2Error(std::string_view what, int rv) { return base::Errorf("http2: {}: {}", what, nghttp2_strerror(rv)); }

// Points into name and value without copying, so both must stay alive until the submit call, which
// makes nghttp2's own copies. The casts are there because the C struct has non-const pointers.
nghttp2_nv nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return base::Fail(base::Errorf("parse {:?}: {}", url, u.error().message()));
  Target t;
  t.scheme = u->scheme();
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t.scheme != "https" && t.scheme != "http")
    return base::Fail(base::Errorf("unsupported protocol scheme {:?}", t.scheme));
  if (!u->has_authority() || u->encoded_host().empty())
    return base::Fail(base::Errorf("parse {:?}: no host in URL", url));
  t.authority = u->encoded_host_and_port();
  t.path = u->encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) {
    t.path += '?';
    t.path += u->encoded_query();
  }
  return t;
}

// ---- session ----

struct h2Callbacks {
  static H2Session* self(void* user) { return static_cast<H2Session*>(user); }

  // The pointer is the one given at Submit, and null for a stream that carries none, so callers
  // check it.
  static H2Stream* stream(nghttp2_session* s, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = stream(s, f->hd.stream_id);
    // A finished stream may still receive frames until it closes. Its response already belongs to
    // the waiting request and must not be touched.
    if (!st || st->done) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      // This code makes nghttp2 reset just this stream; the other requests on the connection go
      // on.
      if (ec != std::errc{} || p != v.data() + v.size()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      if (code >= 100 && code < 200) {  // informational: the real header block follows
        st->resp.headers.clear();
        return 0;
      }
      st->resp.status = code;
      return 0;
    }
    st->resp.headers.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int onData(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    H2Stream* st = stream(s, id);
    if (!st || st->done) return 0;
    auto& body = st->resp.body;
    // The inner min keeps the unsigned subtraction from wrapping. With maxBody 65535 and 60000
    // bytes held, room is 5535, so a chunk of 8000 adds 5535 bytes and marks the body as
    // truncated.
    const std::size_t room = st->maxBody - std::min(st->maxBody, body.size());
    body.insert(body.end(), data, data + std::min(room, len));
    if (len > room) {
      // More than the caller wants: stop the transfer and answer with what we have.
      st->resp.bodyTruncated = true;
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      // Wakes the request now. The stream stays in streams_ until nghttp2 reports it closed.
      self(user)->finish(id, *st);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, std::int32_t id, std::uint32_t code, void* user) {
    H2Session* h = self(user);
    auto it = h->streams_.find(id);
    if (it == h->streams_.end()) return 0;
    // The map may hold the last reference, so the stream is taken out before its entry is erased.
    auto keep = std::move(it->second);
    h->streams_.erase(it);
    // Truncated and cancelled streams arrive here already done and only needed their entry
    // removed.
    if (!keep->done) {
      if (code != NGHTTP2_NO_ERROR) {
        const std::string why =
            fmt::format("http2: stream closed by the server with error {}", nghttp2_http2_strerror(code));
        // Once a status has arrived, the failure is marked as a body failure, which callers can
        // tell apart with Is(ErrBodyRead()).
        keep->err = keep->resp.status != 0 ? BodyError(why) : Error::New(why);
      } else if (keep->resp.status == 0) {
        keep->err = Error::New("http2: stream closed without a response");
      }
      h->finish(id, *keep);
    }
    (void)s;
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    H2Session* h = self(user);
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) h->pingOutstanding_ = false;
    // Streams already open may still complete after GOAWAY; the flag only bars new ones.
    if (f->hd.type == NGHTTP2_GOAWAY) h->goaway_ = true;
    return 0;
  }
};

// Nothing is sent here: the preface and SETTINGS wait in the session for the first TakeOutput.
Result<std::unique_ptr<H2Session>> H2Session::New() {
  // Owned from the start, so each early return also frees the nghttp2 session. The callbacks get
  // this raw pointer, which stays valid when the unique_ptr moves.
  std::unique_ptr<H2Session> h(new H2Session());
  nghttp2_session_callbacks* cb = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cb); rv != 0) return base::Fail(nghttp2Error("callbacks", rv));
  nghttp2_session_callbacks_set_on_header_callback(cb, h2Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, h2Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, h2Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, h2Callbacks::onFrameRecv);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kAssumedMaxStreams);
  const int rv = nghttp2_session_client_new2(&h->s_, cb, h.get(), opt);
  nghttp2_option_del(opt);
  // nghttp2 has copied the callbacks and options into the session by now, so both can be freed
  // whether or not it was created.
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return base::Fail(nghttp2Error("session", rv));
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  if (int r = nghttp2_submit_settings(h->s_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); r != 0) {
    return base::Fail(nghttp2Error("settings", r));
  }
  return h;
}

H2Session::~H2Session() {
  if (s_) nghttp2_session_del(s_);
}

Result<std::int32_t> H2Session::Submit(const Target& t, const Request& req, std::shared_ptr<H2Stream> st) {
  if (!CanTakeRequest()) return base::Fail(ErrConnUnusable());
  std::vector<nghttp2_nv> hdrs;
  hdrs.reserve(4 + req.headers.size());
  hdrs.push_back(nv(":method", req.method));
  hdrs.push_back(nv(":scheme", t.scheme));
  hdrs.push_back(nv(":authority", t.authority));
  hdrs.push_back(nv(":path", t.path));
  // HTTP/2 field names are lower case.
  std::vector<std::string> names;
  // hdrs points into these strings. Without the reserve, a growing vector would move them, and
  // short strings keep their characters inside the object, leaving earlier entries dangling.
  names.reserve(req.headers.size());
  for (const auto& [n, v] : req.headers) {
    std::string& ln = names.emplace_back(n);
    std::transform(ln.begin(), ln.end(), ln.begin(), [](unsigned char c) { return std::tolower(c); });
    hdrs.push_back(nv(ln, v));
  }
  // nghttp2 keeps only the raw pointer; the shared_ptr stored in streams_ below keeps the stream
  // alive until onStreamClose.
  const std::int32_t id = nghttp2_submit_request(s_, nullptr, hdrs.data(), hdrs.size(), nullptr, st.get());
  if (id < 0) return base::Fail(nghttp2Error("submit", id));
  streams_.emplace(id, std::move(st));
  return id;
}

// The entry stays in streams_ until the stream closes, so it still counts against the limit in
// CanTakeRequest. onDone is dropped because its waiter has already left.
void H2Session::Cancel(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->done = true;
  it->second->onDone = nullptr;
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// The h2Callbacks functions run inside this call, so streams may finish before it returns.
Error H2Session::Feed(std::span<const std::uint8_t> in) {
  const auto rv = nghttp2_session_mem_recv(s_, in.data(), in.size());
  if (rv < 0) return nghttp2Error("protocol error from the server", static_cast<int>(rv));
  return {};
}

Error H2Session::TakeOutput(std::vector<std::uint8_t>& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(s_, &data);
    if (n < 0) return nghttp2Error("send", static_cast<int>(n));
    if (n == 0) break;
    // The chunk belongs to nghttp2 and is valid only until the next send call, so it is copied.
    // Several frames gather in out and leave in one write.
    out.insert(out.end(), data, data + n);
  }
  // A connection error found in the server's input makes the session send GOAWAY and end.
  if (!goaway_ && !Alive()) return Error::New("http2: protocol error from the server");
  return {};
}

void H2Session::Ping() {
  if (nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr) == 0) pingOutstanding_ = true;
}

void H2Session::FailAll(const Error& err) {
  // The map is emptied before any stream is finished, so what the callbacks set off finds no
  // stream still listed.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (st->done) continue;
    st->err = st->resp.status != 0 ? BodyError(err.Message()) : err;
    finish(id, *st);
  }
}

bool H2Session::CanTakeRequest() const {
  if (goaway_ || !Alive()) return false;
  const std::uint32_t limit = nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  // Client stream ids are odd, rise by 2 and have 31 bits. The bound stops at the end of that
  // range, after which a new connection is needed.
  return streams_.size() < limit && nghttp2_session_get_next_stream_id(s_) < (1u << 31) - 2;
}

// nghttp2 wants neither to read nor to write once the session is over.
bool H2Session::Alive() const { return nghttp2_session_want_read(s_) || nghttp2_session_want_write(s_); }

// Reports a stream at most once, as done is set before the callback and the callback is moved out.
// H2Conn calls Feed, TakeOutput and FailAll with mu_ held, so onDone runs under that lock and must
// not call back into the connection.
void H2Session::finish(std::int32_t, H2Stream& s) {
  if (s.done) return;
  s.done = true;
  if (auto cb = std::move(s.onDone)) cb(s);
}

// ---- connection ----

const Error& ErrBodyRead() { return base::Sentinel<"http: reading the body failed">(); }

Error BodyError(std::string_view why) { return Error::Wrap(fmt::format("{}: ", why), ErrBodyRead()); }

const Error& ErrConnUnusable() { return base::Sentinel<"http2: connection cannot take more requests">(); }

H2Conn::H2Conn(Token, asio::any_io_executor ex, net::TLSConnPtr conn, std::unique_ptr<H2Session> s, log::Logger logger,
               std::function<void(H2Conn*)> onClosed)
    : ex_(std::move(ex)),
      conn_(std::move(conn)),
      logger_(std::move(logger)),
      onClosed_(std::move(onClosed)),
      s_(std::move(s)),
      lastRead_(Clock::now()),
      idleSince_(Clock::now()) {}

std::shared_ptr<H2Conn> H2Conn::Start(asio::any_io_executor ex, net::TLSConnPtr conn, std::unique_ptr<H2Session> s,
                                      log::Logger logger, std::function<void(H2Conn*)> onClosed) {
  auto c = std::make_shared<H2Conn>(Token{}, ex, std::move(conn), std::move(s), std::move(logger), std::move(onClosed));
  // The handler's own reference to c keeps the connection alive until the loop's outcome has been
  // logged.
  asio::co_spawn(ex, c->readLoop(), [c](std::exception_ptr e) {
    if (e) util::LogThrown(e, c->logger_, "http2: the read loop failed", log::String("server", peerOf(*c->conn_)));
  });
  c->flush();  // the connection preface and our SETTINGS
  return c;
}

asio::awaitable<void> H2Conn::readLoop() {
  // Keeps the connection alive while the loop is suspended, even when its other owners let go.
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = co_await conn_->Read(buf);
    if (!n) {
      Close(n.error().Is(dns::ErrEOF()) ? Error::New("http2: connection closed by the server")
                                        : base::Wrapf(n.error(), "http2: read: "));
      co_return;
    }
    Error err;
    bool alive = true;
    {
      // The lock covers the session only and is released before the next co_await, so it is never
      // held while the coroutine is suspended.
      std::lock_guard lk(mu_);
      if (closed_) co_return;
      lastRead_ = Clock::now();
      err = s_->Feed(std::span(buf.data(), *n));
      alive = s_->Alive();
    }
    if (err) {
      Close(err);
      co_return;
    }
    // Input can queue replies, such as acknowledgements of SETTINGS and PING or window updates,
    // even when no request is being sent.
    flush();
    if (!alive) {
      Close(Error::New("http2: connection closed by the server"));
      co_return;
    }
  }
}

void H2Conn::flush() {
  {
    std::lock_guard lk(mu_);
    // At most one writer runs, so writes never interleave. A running writer asks for output again
    // after each write, and it clears writing_ under the same lock under which it found nothing
    // left, so frames queued meanwhile are not missed.
    if (closed_ || writing_) return;
    writing_ = true;
  }
  asio::co_spawn(ex_, writeLoop(), asio::detached);
}

asio::awaitable<void> H2Conn::writeLoop() {
  auto self = shared_from_this();
  // A writer starts for nearly every request, so it catches what it throws itself: a completion
  // handler would need a hold on the connection of its own at every start.
  try {
    std::vector<std::uint8_t> out;
    for (;;) {
      out.clear();
      Error err;
      {
        std::lock_guard lk(mu_);
        if (closed_) {
          writing_ = false;
          co_return;
        }
        err = s_->TakeOutput(out);
        if (!err && out.empty()) {
          writing_ = false;
          co_return;
        }
      }
      // On a session error the GOAWAY that tells the server why still goes out.
      auto w = out.empty() ? base::Result<std::size_t>(0) : co_await conn_->Write(out);
      if (err) {
        Close(err);
        co_return;
      }
      if (!w) {
        Close(base::Wrapf(w.error(), "http2: write: "));
        co_return;
      }
    }
  } catch (...) {
    util::LogThrown(std::current_exception(), logger_, "http2: the write loop failed",
                    log::String("server", peerOf(*conn_)));
  }
}

asio::awaitable<Result<Response>> H2Conn::RoundTrip(base::CancellationPtr ctx, const Target& t, const Request& req,
                                                    std::size_t maxBody) {
  using signal = asio::experimental::concurrent_channel<void(error_code)>;
  auto self = shared_from_this();
  // One slot holds a signal that arrives before the wait begins, and a second signal is simply
  // dropped.
  auto ch = std::make_shared<signal>(ex_, 1);
  auto st = std::make_shared<H2Stream>();
  st->maxBody = maxBody;
  st->onDone = [ch](H2Stream&) { ch->try_send(error_code{}); };
  std::int32_t id = 0;
  {
    std::lock_guard lk(mu_);
    // Checked under the lock that Close uses to set closed_, so no stream can be added after
    // FailAll has run.
    if (closed_) co_return base::Fail(ErrConnUnusable());
    auto r = s_->Submit(t, req, st);
    if (!r) co_return base::Fail(r.error());
    id = *r;
  }
  flush();
  {
    auto sub = ctx->OnDone([ch](const Error&) { ch->try_send(error_code{}); });
    co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  bool cancelled = false;
  {
    std::lock_guard lk(mu_);
    // The wake-up does not say who caused it, so done decides. A response that finished just as
    // ctx ended is still returned.
    if (!st->done) {
      cancelled = true;
      if (!closed_) s_->Cancel(id);
    }
    // The idle time counts from the end of the latest request, not from its start.
    idleSince_ = Clock::now();
  }
  if (cancelled) {
    flush();
    Error e = ctx->Err();
    co_return base::Fail(e ? e : base::ErrCanceled());
  }
  if (st->err) co_return base::Fail(st->err);
  // No lock is needed here: the callbacks leave a finished stream alone.
  co_return std::move(st->resp);
}

bool H2Conn::CanTakeRequest() {
  std::lock_guard lk(mu_);
  return !closed_ && s_->CanTakeRequest();
}

std::size_t H2Conn::ActiveStreams() {
  std::lock_guard lk(mu_);
  return s_->ActiveStreams();
}

// Meant to be called repeatedly, as it only compares times. With pingAfter 15 s and pingTimeout 5
// s, a silent connection is pinged by the first call after 15 s and closed by the first call at
// least 5 s later, unless the acknowledgement came. Other incoming data does not clear an
// outstanding ping.
void H2Conn::Tick(Clock::time_point now, Clock::duration idle, Clock::duration pingAfter, Clock::duration pingTimeout) {
  Error why;
  bool ping = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (s_->ActiveStreams() == 0 && now - idleSince_ >= idle) {
      why = ErrIdleTimeout();
    } else if (s_->PingOutstanding()) {
      if (now - pingSent_ >= pingTimeout) why = Error::New("http2: health check ping timed out");
    } else if (now - lastRead_ >= pingAfter) {
      s_->Ping();
      pingSent_ = now;
      ping = true;
    }
  }
  // Close and flush take mu_ themselves, so they run after the block above has released it.
  if (why) {
    Close(why);
  } else if (ping) {
    flush();
  }
}

void H2Conn::Close(const Error& why) {
  {
    std::lock_guard lk(mu_);
    // The read loop, the writer and Tick may all get here; the first one does the work and its
    // reason is what the open requests receive.
    if (closed_) return;
    closed_ = true;
  }
  // The pool stops handing the connection out before its requests learn that it is gone.
  if (onClosed_) onClosed_(this);
  conn_->Close();
  {
    std::lock_guard lk(mu_);
    s_->FailAll(why);
  }
  logger_.Debug("http2 connection closed", {log::Err(why)});
}

}  // namespace tarnwick::upstream::http
