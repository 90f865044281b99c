// A small HTTP client layer for DNS over HTTPS: a request, a response, and a client that carries
// one over HTTP/1.1, HTTP/2 or HTTP/3. The DNS-over-HTTPS upstream sees only this interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tarnwick::upstream::http {

namespace asio = boost::asio;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: scheme, authority, path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, read up to the limit the caller gave to RoundTrip; bodyTruncated tells that the
  // server sent more than that.
  std::vector<std::uint8_t> body;
  bool bodyTruncated = false;
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends req and reads the response, its body up to maxBody bytes. ctx bounds the whole request.
  virtual asio::awaitable<base::Result<Response>> RoundTrip(const base::CancellationPtr& ctx, const Request& req,
                                                            std::size_t maxBody) = 0;
  // Closes connections that carry no request.
  virtual void CloseIdleConnections() = 0;
  // Ends every connection; the client is not used afterwards.
  virtual void Close() = 0;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace tarnwick::upstream::http
