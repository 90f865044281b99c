#include "cache/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/un.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/metrics.h"
#include "dns/wire/conn.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/thread_shard.h"
#include "net/tls_conn.h"
#include "util/spawn.h"

namespace tarnwick::cache {

using base::Error;
using base::Errorf;
using base::Result;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

void ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

namespace {

constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
constexpr std::size_t kReadSize = 16 * 1024;

// A byte stream to the server. Read and Write may run at the same time; Close from anywhere.
class stream {
 public:
  virtual ~stream() = default;
  virtual asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  virtual asio::awaitable<Error> Write(std::span<const std::uint8_t> buf) = 0;
  virtual void Close() = 0;
};
using streamPtr = std::shared_ptr<stream>;

// TCP and TLS: the project's connections.
class connStream final : public stream {
 public:
  explicit connStream(dns::ConnPtr c) : c_(std::move(c)) {}
  ~connStream() override { c_->Close(); }
  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override { return c_->Read(buf); }
  asio::awaitable<Error> Write(std::span<const std::uint8_t> buf) override {
    auto r = co_await c_->Write(buf);
    co_return r ? Error() : r.error();
  }
  void Close() override { c_->Close(); }

 private:
  dns::ConnPtr c_;
};

// A unix socket. Every use of the socket runs on one strand.
class unixStream final : public stream, public std::enable_shared_from_this<unixStream> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  unixStream(asio::local::stream_protocol::socket s, Strand strand) : strand_(std::move(strand)), s_(std::move(s)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto self = shared_from_this();
    co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    if (closed_) co_return base::Fail(dns::ErrClosed());
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::bind_executor(strand_, asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return base::Fail(mapError(ec));
    co_return n;
  }

  asio::awaitable<Error> Write(std::span<const std::uint8_t> buf) override {
    auto self = shared_from_this();
    co_await asio::dispatch(asio::bind_executor(strand_, asio::use_awaitable));
    if (closed_) co_return dns::ErrClosed();
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()),
                                              asio::bind_executor(strand_, asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return mapError(ec);
    co_return Error();
  }

  void Close() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      error_code ec;
      self->s_.shutdown(asio::socket_base::shutdown_both, ec);
      self->s_.close(ec);
    });
  }

 private:
  Error mapError(const error_code& ec) const {
    if (closed_) return dns::ErrClosed();
    if (ec == asio::error::eof) return dns::ErrEOF();
    return Error::FromCode(ec);
  }
  Strand strand_;
  asio::local::stream_protocol::socket s_;  // strand
  bool closed_ = false;                     // strand
};

}  // namespace

// What every connection of the client shares.
struct clientCfg {
  RedisOptions opts;
  std::string addr;  // for error texts
  std::shared_ptr<asio::ssl::context> tls;
  net::TLSConfig tlsCfg;
  std::optional<std::chrono::nanoseconds> dialTimeout;  // none: no limit
};

namespace {

// One command waiting for its reply. done is set once, by the reply, by a failure of the
// connection or by the waiter giving up, whichever comes first.
struct pendingCmd {
  std::mutex mu;
  bool done = false;
  Reply reply;
  Error err;
  base::CancellationPtr wait;  // ends when the command is done or out of time

  void complete(Reply r, Error e) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reply = std::move(r);
      err = std::move(e);
    }
    wait->Cancel();
  }
};
using pendingPtr = std::shared_ptr<pendingCmd>;

asio::awaitable<Result<streamPtr>> dial(asio::any_io_executor ex, const clientCfg& cfg, base::CancellationPtr ctx) {
  const RedisOptions& o = cfg.opts;
  if (o.unixSocket) {
    if (o.path.size() >= sizeof(sockaddr_un::sun_path)) {
      co_return base::Fail(Errorf("dial unix {}: socket path too long", o.path));
    }
    auto strand = asio::make_strand(ex);
    asio::local::stream_protocol::socket s(strand);
    auto r = co_await (
        s.async_connect(asio::local::stream_protocol::endpoint(o.path), asio::as_tuple(asio::use_awaitable)) ||
        ctx->Wait());
    if (r.index() == 1) co_return base::Fail(base::Wrapf(ctx->Err(), "dial unix {}: ", o.path));
    if (auto [ec] = std::get<0>(r); ec) {
      co_return base::Fail(Error::FromCode(ec, fmt::format("dial unix {}: {}", o.path, ec.message())));
    }
    co_return std::make_shared<unixStream>(std::move(s), std::move(strand));
  }
  auto s = co_await net::DialTCPDirect(ex, ctx, net::JoinHostPort(o.host, std::to_string(o.port)), {});
  if (!s) co_return base::Fail(s.error());
  if (!o.tls) co_return std::make_shared<connStream>(dns::NewTCPConn(std::move(*s)));
  auto c = net::TLSConn::New(std::move(*s), cfg.tls, cfg.tlsCfg);
  if (auto e = co_await c->Handshake(ctx)) co_return base::Fail(e);
  co_return std::make_shared<connStream>(std::move(c));
}

// One connection's life: dial, log in, then commands until it breaks. A broken session is not
// used again; the shard makes a new one for the next command.
class session : public std::enable_shared_from_this<session> {
 public:
  session(asio::any_io_executor ex, std::shared_ptr<const clientCfg> cfg)
      : ex_(std::move(ex)),
        cfg_(std::move(cfg)),
        dialCtx_(cfg_->dialTimeout
                     ? base::Cancellation::WithTimeout(ex_, base::Cancellation::Background(), *cfg_->dialTimeout)
                     : base::Cancellation::WithCancel(base::Cancellation::Background())),
        reader_(redisReaderCreate()) {}
  ~session() {
    dialCtx_->Cancel();
    if (reader_) redisReaderFree(reader_);
  }

  void Start() { asio::co_spawn(ex_, run(shared_from_this()), asio::detached); }
  bool Dead() const { return dead_.load(std::memory_order_acquire); }
  // Logged in: commands go out as they come.
  bool Ready() {
    std::lock_guard lk(mu_);
    return ready_;
  }

  // Queues cmd; p is completed with its reply or with the reason the connection broke. With
  // first, cmd holds two commands and first stands for the reply to the first of them.
  void Enqueue(std::span<const char> cmd, const pendingPtr& p, const pendingPtr& first = nullptr) {
    std::unique_lock lk(mu_);
    if (dead_.load(std::memory_order_relaxed)) {
      Error e = deadErr_;
      lk.unlock();
      p->complete(nullptr, std::move(e));
      return;
    }
    if (first) inflight_.push_back(first);
    inflight_.push_back(p);
    out_.append(cmd.data(), cmd.size());
    if (!ready_ || writing_) return;
    writing_ = true;
    lk.unlock();  // the writer may start right here, on this thread
    asio::co_spawn(ex_, writer(shared_from_this()), asio::detached);
  }

  // Breaks the connection; every command still due fails with e.
  void Fail(const Error& e) {
    std::deque<pendingPtr> ps;
    streamPtr c;
    {
      std::lock_guard lk(mu_);
      if (dead_.load(std::memory_order_relaxed)) return;
      dead_.store(true, std::memory_order_release);
      deadErr_ = e;
      ps.swap(inflight_);
      c = conn_;
      out_.clear();
    }
    dialCtx_->Cancel();
    if (c) c->Close();
    for (auto& p : ps) p->complete(nullptr, e);
  }

 private:
  // Called in a catch block of one of this session's tasks, which nothing awaits: says what was
  // thrown, and breaks the connection so the commands due on it fail now, not at their timeouts.
  void failThrown(std::string_view task) {
    const std::string what = util::CurrentExceptionText();
    log::L().Error("redis connection task failed",
                   {log::String("task", task), log::String("addr", cfg_->opts.Addr()), log::String("error", what)});
    Fail(Errorf("redis: {}", what));
  }

  static asio::awaitable<void> run(std::shared_ptr<session> self) {
    try {
      auto c = co_await dial(self->ex_, *self->cfg_, self->dialCtx_);
      if (!c) {
        self->Fail(c.error());
        co_return;
      }
      {
        std::lock_guard lk(self->mu_);
        if (self->dead_.load(std::memory_order_relaxed)) {
          (*c)->Close();
          co_return;
        }
        self->conn_ = *c;
      }
      {
        // The log-in is bounded by the dial limit as well.
        auto sub = self->dialCtx_->OnDone([c = *c](const Error&) { c->Close(); });
        if (auto e = co_await self->hello()) {
          self->Fail(self->dialCtx_->Done() && !self->Dead() ? base::Wrapf(self->dialCtx_->Err(), "redis: log-in: ")
                                                             : e);
          co_return;
        }
      }
      self->dialCtx_->Cancel();  // frees its timer; nothing watches it any more
      {
        std::unique_lock lk(self->mu_);
        if (self->dead_.load(std::memory_order_relaxed)) co_return;
        self->ready_ = true;
        if (!self->out_.empty() && !self->writing_) {
          self->writing_ = true;
          lk.unlock();
          asio::co_spawn(self->ex_, writer(self), asio::detached);
        }
      }
      co_await self->readLoop();
    } catch (...) {
      self->failThrown("connection");
    }
  }

  // AUTH and SELECT, before any queued command goes out.
  asio::awaitable<Error> hello() {
    const RedisOptions& o = cfg_->opts;
    std::string cmds;
    int n = 0;
    const auto add = [&](std::initializer_list<std::string_view> args) {
      std::vector<const char*> argv;
      std::vector<std::size_t> lens;
      for (auto a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      char* cmd = nullptr;
      const int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
      if (len < 0) return false;
      cmds.append(cmd, static_cast<std::size_t>(len));
      redisFreeCommand(cmd);
      ++n;
      return true;
    };
    if (!o.password.empty()) {
      const bool ok = o.username.empty() ? add({"AUTH", o.password}) : add({"AUTH", o.username, o.password});
      if (!ok) co_return Error::New("redis: out of memory");
    }
    const std::string db = std::to_string(o.db);
    if (o.db != 0 && !add({"SELECT", db})) co_return Error::New("redis: out of memory");
    if (n == 0) co_return Error();

    if (auto e = co_await conn_->Write({reinterpret_cast<const std::uint8_t*>(cmds.data()), cmds.size()})) co_return e;
    std::vector<std::uint8_t> buf(1024);
    while (n > 0) {
      void* rp = nullptr;
      if (redisReaderGetReply(reader_, &rp) != REDIS_OK) co_return Errorf("redis: protocol error: {}", reader_->errstr);
      if (!rp) {
        auto r = co_await conn_->Read(buf);
        if (!r) co_return r.error();
        redisReaderFeed(reader_, reinterpret_cast<const char*>(buf.data()), *r);
        continue;
      }
      Reply reply(static_cast<redisReply*>(rp));
      --n;
      if (reply->type == REDIS_REPLY_ERROR) co_return Error::New(std::string(reply->str, reply->len));
    }
    co_return Error();
  }

  asio::awaitable<void> readLoop() {
    std::vector<std::uint8_t> buf(kReadSize);
    for (;;) {
      for (;;) {
        void* rp = nullptr;
        if (redisReaderGetReply(reader_, &rp) != REDIS_OK) {
          Fail(Errorf("redis: protocol error: {}", reader_->errstr));
          co_return;
        }
        if (!rp) break;
        Reply reply(static_cast<redisReply*>(rp));
        pendingPtr p;
        {
          std::lock_guard lk(mu_);
          if (!inflight_.empty()) {
            p = std::move(inflight_.front());
            inflight_.pop_front();
          }
        }
        if (!p) {
          Fail(Error::New("redis: reply to no command"));
          co_return;
        }
        p->complete(std::move(reply), {});
      }
      auto n = co_await conn_->Read(buf);
      if (!n) {
        Fail(n.error());
        co_return;
      }
      redisReaderFeed(reader_, reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  // Writes out what has been queued, in turns, until nothing is left.
  static asio::awaitable<void> writer(std::shared_ptr<session> self) {
    try {
      // Let the tasks that run in this turn of the event loop queue their commands first: a write of
      // a loopback socket rarely waits, so without this pause every command would be a send of its
      // own.
      co_await asio::post(self->ex_, asio::use_awaitable);
      std::string buf;
      for (;;) {
        {
          std::lock_guard lk(self->mu_);
          if (self->dead_.load(std::memory_order_relaxed) || self->out_.empty()) {
            self->writing_ = false;
            co_return;
          }
          buf.swap(self->out_);
        }
        if (auto e = co_await self->conn_->Write({reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()})) {
          self->Fail(e);
          std::lock_guard lk(self->mu_);
          self->writing_ = false;
          co_return;
        }
        buf.clear();
      }
    } catch (...) {
      self->failThrown("writer");
    }
  }

  const asio::any_io_executor ex_;
  const std::shared_ptr<const clientCfg> cfg_;
  const base::CancellationPtr dialCtx_;  // bounds dial and log-in; ended by Fail
  redisReader* const reader_;            // the reading task's only

  std::mutex mu_;
  std::atomic<bool> dead_{false};
  Error deadErr_;
  bool ready_ = false;    // logged in; queued commands may go out
  bool writing_ = false;  // a writer task runs
  std::deque<pendingPtr> inflight_;
  std::string out_;  // queued, not yet written
  streamPtr conn_;   // set once, after the dial
};

}  // namespace

struct RedisClient::shard {
  asio::any_io_executor ex;
  std::shared_ptr<const clientCfg> cfg;
  std::mutex mu;
  std::shared_ptr<session> cur;
  bool closed = false;

  // The live session, a new one when there is none; null once closed.
  std::shared_ptr<session> get() {
    std::lock_guard lk(mu);
    if (closed) return nullptr;
    if (!cur || cur->Dead()) {
      cur = std::make_shared<session>(ex, cfg);
      cur->Start();
    }
    return cur;
  }
};

Result<std::shared_ptr<RedisClient>> RedisClient::New(std::span<const asio::any_io_executor> shards, RedisOptions opts,
                                                      std::shared_ptr<const util::CertPool> roots) {
  if (shards.empty()) return base::Fail(Error::New("redis: no executor"));
  auto cfg = std::make_shared<clientCfg>();
  cfg->addr = opts.Addr();
  switch (opts.dialTimeout.kind) {
    case URLDuration::Kind::Default:
      cfg->dialTimeout = kDefaultDialTimeout;
      break;
    case URLDuration::Kind::Set:
      if (opts.dialTimeout.d > std::chrono::nanoseconds(0)) cfg->dialTimeout = opts.dialTimeout.d;
      break;
    case URLDuration::Kind::Off:
      break;
  }
  if (opts.tls) {
    cfg->tlsCfg.ServerName = opts.host;
    cfg->tlsCfg.RootCAs = std::move(roots);
    auto t = net::NewTLSContext(cfg->tlsCfg);
    if (!t) return base::Fail(base::Wrapf(t.error(), "redis: "));
    cfg->tls = *t;
  }
  cfg->opts = std::move(opts);
  std::shared_ptr<RedisClient> c(new RedisClient());
  c->addr_ = cfg->addr;
  c->series_ = core::UpstreamSeries(c->addr_, core::SeriesKind::RedisNode);
  for (const auto& ex : shards) {
    auto s = std::make_shared<shard>();
    s->ex = ex;
    s->cfg = cfg;
    c->shards_.push_back(std::move(s));
  }
  return c;
}

RedisClient::~RedisClient() { Close(); }

asio::awaitable<Result<Reply>> RedisClient::Do(const base::CancellationPtr& ctx, std::span<const std::string_view> args,
                                               std::chrono::nanoseconds d, bool asking) {
  constexpr std::size_t kMaxArgs = 8;
  if (args.empty() || args.size() > kMaxArgs) co_return base::Fail(Error::New("redis: bad command"));
  const char* argv[kMaxArgs];
  std::size_t lens[kMaxArgs];
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  char* cmd = nullptr;
  const int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv, lens);
  if (len < 0) co_return base::Fail(Error::New("redis: out of memory"));

  auto s = shards_[net::ThreadShard() % shards_.size()]->get();
  if (!s) {
    redisFreeCommand(cmd);
    co_return base::Fail(ErrClientClosed());
  }
  // Counted per thread, and timed only while metrics are served (two clock reads a command).
  const bool timed = core::UpstreamTiming();
  const auto started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  auto& counts = core::ThreadUpstreamCounters(series_);
  counts.queries.Add();
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<pendingCmd>();
  p->wait = base::Cancellation::WithTimeout(ex, ctx ? ctx : base::Cancellation::Background(), d);
  if (asking) {
    // Both in one append, so no other task's command comes between them.
    static constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";
    std::string both;
    both.reserve(kAsking.size() + static_cast<std::size_t>(len));
    both.append(kAsking).append(cmd, static_cast<std::size_t>(len));
    auto dropped = std::make_shared<pendingCmd>();
    dropped->wait = base::Cancellation::WithCancel(base::Cancellation::Background());
    s->Enqueue(both, p, dropped);
  } else {
    s->Enqueue({cmd, static_cast<std::size_t>(len)}, p);
  }
  redisFreeCommand(cmd);

  co_await p->wait->Wait();
  {
    std::lock_guard lk(p->mu);
    if (p->done) {
      if (p->err) {
        counts.Failed(core::UpstreamError::Connection);
        co_return base::Fail(p->err);
      }
      // A redirection of a cluster is no failure of this node.
      if (p->reply && p->reply->type == REDIS_REPLY_ERROR) {
        const std::string_view text(p->reply->str, p->reply->len);
        if (!text.starts_with("MOVED ") && !text.starts_with("ASK ")) counts.Failed(core::UpstreamError::Other);
      }
      if (timed) counts.Answered(std::chrono::steady_clock::now() - started);
      co_return std::move(p->reply);
    }
    p->done = true;  // a late reply is dropped
  }
  p->wait->Cancel();
  if (ctx && ctx->Done()) co_return base::Fail(ctx->Err());
  // Out of time. On a connection in use the replies still due may never come, so it goes; one
  // still being set up has a limit of its own and may yet serve the next command.
  const Error& e = base::ErrDeadlineExceeded();
  counts.Failed(core::UpstreamError::Timeout);
  if (s->Ready()) s->Fail(e);
  co_return base::Fail(e);
}

Error RedisClient::Close() {
  for (auto& sh : shards_) {
    std::shared_ptr<session> s;
    {
      std::lock_guard lk(sh->mu);
      sh->closed = true;
      s = std::move(sh->cur);
    }
    if (s) s->Fail(ErrClientClosed());
  }
  return {};
}

}  // namespace tarnwick::cache
