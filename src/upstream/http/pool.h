// An HTTP client over TLS connections that speaks HTTP/2 or HTTP/1.1, whichever the server picks
// by ALPN (the dial offers both). HTTP/2 connections carry many requests at once, so a new one
// is opened only when none can take another stream; HTTP/1.1 connections carry one request at a
// time and wait in an idle list between requests. At most MaxConns connections per client (one
// client serves one host); requests beyond that wait for a connection.
//
//   http::PoolOptions o;
//   o.Dial = [...](base::CancellationPtr ctx) -> asio::awaitable<base::Result<TLSConnPtr>> { ... handshake ... };
//   auto c = http::NewPoolClient(ex, std::move(o));
//   auto r = co_await c->RoundTrip(ctx, req, 65535);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "log/log.h"
#include "net/tls_conn.h"
#include "upstream/http/http.h"

namespace tarnwick::upstream::http {

struct PoolOptions {
  // Opens a TCP connection and completes the TLS handshake (ALPN "h2" and "http/1.1"), bounded
  // by the context it is given.
  std::function<asio::awaitable<base::Result<net::TLSConnPtr>>(base::CancellationPtr)> Dial;
  std::chrono::nanoseconds IdleTimeout{0};  // <= 0: 30 s
  int MaxConns = 0;                         // <= 0: 2
  // HTTP/2 health check: a PING after this much silence, the connection closed when its answer
  // takes longer than PingTimeout. Zero: 30 s and 5 s.
  std::chrono::nanoseconds PingAfter{0};
  std::chrono::nanoseconds PingTimeout{0};
  log::Logger Logger;
};

class PoolClient : public Client {
 public:
  // Open connections by protocol, for tests and diagnostics.
  struct Counts {
    std::size_t h2 = 0, h1 = 0, h1Idle = 0, dials = 0;
  };
  virtual Counts ConnCounts() const = 0;
};

// Tasks (connection read loops, the housekeeping ticker) run on ex.
std::shared_ptr<PoolClient> NewPoolClient(asio::any_io_executor ex, PoolOptions o);

}  // namespace tarnwick::upstream::http
