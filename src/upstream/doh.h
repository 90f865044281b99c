// DNS over HTTPS (RFC 8484) with the GET method, over any http::Client (HTTP/2 and HTTP/1.1 from
// the connection pool, or HTTP/3).
//
// Each exchange packs the query with id 0 (so that equal queries make equal URLs and caches can
// share them), appends it base64url-encoded to the endpoint as "dns=", and runs the request in a
// task of its own with a 5 s limit that does not depend on the caller: a caller that gives up
// returns at once while the request finishes in the background. An answer that does not answer
// the query (dns::AnswerMismatch; the id is not compared, being 0) fails the exchange.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "upstream/http/http.h"
#include "upstream/upstream.h"

namespace tarnwick::upstream::doh {

class Upstream final : public upstream::Upstream, public std::enable_shared_from_this<Upstream> {
 public:
  // endPoint is the whole URL as configured. addOnCloser, when set, runs after the client's idle
  // connections are closed in Close.
  Upstream(asio::any_io_executor ex, std::string endPoint, http::ClientPtr client,
           std::function<void()> addOnCloser = nullptr);

  asio::awaitable<base::Result<dns::MsgPtr>> ExchangeContext(const base::CancellationPtr& ctx,
                                                             const dns::Msg& q) override;
  void CloseIdleConnections() override;
  base::Error Close() override;

  const std::string& EndPoint() const { return endPoint_; }

 private:
  asio::awaitable<base::Result<dns::MsgPtr>> exchange(base::CancellationPtr ctx, std::string url);

  const asio::any_io_executor ex_;
  const std::string endPoint_;
  const http::ClientPtr client_;
  const std::function<void()> addOnCloser_;
};

// The request URL of a packed query: endPoint, "&dns=" when it already carries a query string
// ("?dns=" otherwise), and the message with its id set to zero in base64url without padding.
std::string requestURL(std::string_view endPoint, std::span<const std::uint8_t> wire);

}  // namespace tarnwick::upstream::doh
