#include "upstream/http/h3_rt.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

namespace tarnwick::upstream::http::h3 {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<base::Result<Response>> h3Client::RoundTrip(base::CancellationPtr ctx, const Request& req,
                                                            std::size_t maxBody) {
  // Every QUIC and HTTP/3 state lives on the strand of the shared socket.
  co_return co_await asio::co_spawn(strand_, roundTripOnStrand(std::move(ctx), req, maxBody), asio::use_awaitable);
}

asio::awaitable<base::Result<Response>> h3Client::roundTripOnStrand(base::CancellationPtr ctx, Request req,
                                                                    std::size_t maxBody) {
  auto self = shared_from_this();
  auto u = boost::urls::parse_uri(req.url);
  if (!u) co_return base::Fail(base::Errorf("http3: invalid url {:?}: {}", req.url, u.error().message()));
  if (u->scheme() != "https") co_return base::Fail(base::Errorf("http3: unsupported scheme {:?}", u->scheme()));
  auto c = co_await getConn(ctx, std::string(u->encoded_host_and_port()));
  if (!c) co_return base::Fail(c.error());
  // The connection lives on its socket's strand, which is normally this client's own.
  if ((*c)->Strand() == strand_) co_return co_await (*c)->Do(ctx, req, maxBody);
  co_return co_await asio::co_spawn((*c)->Strand(), (*c)->Do(ctx, req, maxBody), asio::use_awaitable);
}

asio::awaitable<base::Result<QuicConnPtr>> h3Client::getConn(base::CancellationPtr ctx, const std::string& authority) {
  for (;;) {
    if (closed_) co_return base::Fail(base::Error::New("http3: client closed"));
    // A connection that has failed fails the request at once, on its own strand.
    if (conn_) co_return conn_;
    if (dialErr_) co_return base::Fail(dialErr_);
    if (!dialing_) break;
    // Another request is dialling: wait for its connection.
    auto d = dialed_;
    co_await (d.Wait() || ctx->Wait());
    if (!d.Fired()) co_return base::Fail(ctx->Err());
  }
  dialing_ = true;
  auto c = co_await dial_(ctx, "udp", authority, tls_, quic_);
  dialing_ = false;
  if (c) {
    conn_ = *c;
    if (closed_) asio::post(conn_->Strand(), [c = conn_] { c->Close(); });
  } else {
    dialErr_ = c.error();
  }
  dialed_.Fire();
  dialed_ = base::Signal();
  if (!c) co_return base::Fail(c.error());
  if (closed_) co_return base::Fail(base::Error::New("http3: client closed"));
  co_return conn_;
}

h3Client::~h3Client() {
  if (conn_) {
    // Fetched before conn_ is moved into the handler, since the order in which call arguments are
    // evaluated is not fixed.
    auto& st = conn_->Strand();
    asio::post(st, [c = std::move(conn_)] { c->Close(); });
  }
}

void h3Client::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    if (self->conn_) asio::post(self->conn_->Strand(), [c = self->conn_] { c->Close(); });
  });
}

h3ClientPtr H3RTHelper::getRT() {
  std::lock_guard lk(m);
  if (!rt) rt = std::make_shared<h3Client>(strand_, DialFunc, TLSConfig, QUICConfig);
  return rt;
}

void H3RTHelper::markAsDead(const h3ClientPtr& c) {
  std::lock_guard lk(m);
  // Two requests may fail on client A; if B was created in between, the second failure must not
  // discard B.
  if (rt == c) rt.reset();
}

asio::awaitable<base::Result<Response>> H3RTHelper::roundTrip(const base::CancellationPtr& ctx, const Request& req,
                                                              std::size_t maxBody) {
  auto c = getRT();
  auto r = co_await c->RoundTrip(ctx, req, maxBody);
  if (!r) {
    markAsDead(c);
    c->Close();
    Logger.Debug("quic round trip closed", {log::Err(r.error())});
  }
  co_return r;
}

asio::awaitable<base::Result<Response>> H3RTHelper::RoundTrip(const base::CancellationPtr& ctx, const Request& req,
                                                              std::size_t maxBody) {
  {
    std::lock_guard lk(m);
    if (closed_) co_return base::Fail(base::Error::New("http3: client closed"));
  }
  const auto start = Clock::now();
  auto r = co_await roundTrip(ctx, req, maxBody);
  // A failure that came back at once (a connection the server had already dropped) gets one more
  // try, on a new client.
  if (!r && Clock::now() - start < 50ms && !ctx->Done()) r = co_await roundTrip(ctx, req, maxBody);
  co_return r;
}

void H3RTHelper::Close() {
  h3ClientPtr c;
  {
    std::lock_guard lk(m);
    closed_ = true;
    c = std::move(rt);
    rt.reset();
  }
  if (c) c->Close();
  if (AddOnCloser) AddOnCloser();
}

}  // namespace tarnwick::upstream::http::h3
