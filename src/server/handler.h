// The request handler: runs each query through the processing chain and decides the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "core/chain.h"
#include "core/context.h"
#include "dns/msg.h"
#include "log/log.h"
#include "server/concurrent_limiter.h"

namespace tarnwick::server {

// Sends one answer to the client a query came from.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // May change m (a UDP writer truncates it).
  virtual asio::awaitable<base::Error> Write(dns::Msg& m) = 0;
  // Writes at once, without a coroutine, when writing never has to wait (a datagram); empty when the
  // caller must co_await Write instead.
  virtual std::optional<base::Error> TryWrite(dns::Msg&) { return std::nullopt; }
};

// What the server calls for every query. The caller co_awaits ServeDNS directly, so the references
// stay valid for the whole call.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<base::Error> ServeDNS(const base::CancellationPtr& ctx, dns::MsgPtr q, ResponseWriter& w,
                                                core::RequestMetaPtr meta) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

class DefaultHandler : public Handler {
 public:
  log::Logger Logger;  // default: discards everything
  core::NodePtr Entry;
  std::chrono::nanoseconds QueryTimeout{0};  // 0 or less: 5 s
  int ConcurrentLimit = 0;                   // 0 or less: no limit
  bool RecursionAvailable = false;

  // Always returns no error.
  asio::awaitable<base::Error> ServeDNS(const base::CancellationPtr& ctx, dns::MsgPtr q, ResponseWriter& w,
                                        core::RequestMetaPtr meta) override;

  // The limiter, once made (null without a limit or before the first query).
  ConcurrentLimiter* Limiter() const { return limiter_.get(); }

 private:
  std::chrono::nanoseconds queryTimeout() const;

  std::once_flag initOnce_;
  std::unique_ptr<ConcurrentLimiter> limiter_;
};

}  // namespace tarnwick::server
