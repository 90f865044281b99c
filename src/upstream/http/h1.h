// HTTP/1.1 client connections (RFC 9112), for servers that pick it by ALPN. One request at a time
// per connection; the response is parsed with Boost.Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "net/tls_conn.h"
#include "upstream/http/h2.h"
#include "upstream/http/http.h"

namespace tarnwick::upstream::http {

class H1Conn {
 public:
  explicit H1Conn(net::TLSConnPtr conn) : conn_(std::move(conn)) {}

  // One request, bounded by ctx (whose end closes the connection). Not to be called concurrently.
  asio::awaitable<base::Result<Response>> RoundTrip(base::CancellationPtr ctx, const Target& t, const Request& req,
                                                    std::size_t maxBody);
  // Whether the last exchange left the connection fit for another request.
  bool Reusable() const { return reusable_; }
  // Whether any byte of the last response arrived (a request that failed before that may be sent
  // again on another connection).
  bool GotResponseBytes() const { return gotBytes_; }
  void Close() { conn_->Close(); }

 private:
  net::TLSConnPtr conn_;
  bool reusable_ = false;
  bool gotBytes_ = false;
};

}  // namespace tarnwick::upstream::http
