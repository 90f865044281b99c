// The request handler: runs each query through the processing chain and decides the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/cancel.h"
#include "core/chain.h"
#include "core/context.h"
#include "dns/msg.h"
#include "log/log.h"
#include "server/chain_slots.h"
#include "server/concurrent_limiter.h"
#include "util/spawn.h"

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
  // Serves one query as a task of its own, started with util::Launch; an error ServeDNS returns
  // and whatever it throws are logged with logger. ctx, w and logger must outlive the task: the
  // caller ties them to what q owns. This one awaits ServeDNS, a frame more than a handler that
  // serves in the task's own frame.
  virtual util::Task ServeTask(util::Work work, const log::Logger& logger, const base::CancellationPtr& ctx,
                               dns::MsgPtr q, ResponseWriter& w, core::RequestMetaPtr meta);
};
using HandlerPtr = std::shared_ptr<Handler>;

class DefaultHandler : public Handler {
 public:
  log::Logger Logger;  // default: discards everything
  core::NodePtr Entry;
  // When set, each query runs the chain its serving thread holds now (replaced by a reload), and
  // Entry is not used.
  std::shared_ptr<ChainSlots> Chains;
  std::chrono::nanoseconds QueryTimeout{0};  // 0 or less: 5 s
  int ConcurrentLimit = 0;                   // 0 or less: no limit
  bool RecursionAvailable = false;

  // Always returns no error.
  asio::awaitable<base::Error> ServeDNS(const base::CancellationPtr& ctx, dns::MsgPtr q, ResponseWriter& w,
                                        core::RequestMetaPtr meta) override;
  // The same handling in the task's own frame.
  util::Task ServeTask(util::Work work, const log::Logger& logger, const base::CancellationPtr& ctx, dns::MsgPtr q,
                       ResponseWriter& w, core::RequestMetaPtr meta) override;

  // The limiter, once made (null without a limit or before the first query).
  ConcurrentLimiter* Limiter() const { return limiter_.get(); }

 private:
  std::chrono::nanoseconds queryTimeout() const;
  void initLimiter(const asio::any_io_executor& ex);
  void logEntry(const base::Error& err, const core::Context& qctx) const;
  void logWriteErr(const base::Error& werr, const core::Context& qctx) const;
  template <bool AsTask>
  using ServeResult = std::conditional_t<AsTask, util::Task, asio::awaitable<base::Error>>;
  template <bool AsTask>
  ServeResult<AsTask> serve(std::optional<util::Work> work, const log::Logger* taskLog,
                            const base::CancellationPtr& ctx, dns::MsgPtr q, ResponseWriter& w,
                            core::RequestMetaPtr meta);

  std::once_flag initOnce_;
  std::unique_ptr<ConcurrentLimiter> limiter_;
};

}  // namespace tarnwick::server
