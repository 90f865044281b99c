// One upstream for every serving thread. Its connections, their pool and every task of theirs live
// on one io_context, its home; a query from another serving thread is handed over to the home
// thread and resumed on its own thread once the answer is in. So the connection limit, idle reuse
// and keep-alive hold per upstream for the whole process, and the pool's locks are only ever taken
// on the home thread (and by Close from the main thread), so they stay uncontended.
//
// A query that runs on the home thread goes straight in; one from another thread costs a
// co_spawn onto the home executor: one trip through each thread's queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "upstream/upstream.h"

namespace tarnwick::upstream {

class SharedUpstream final : public Upstream {
 public:
  // inner runs on home: it was built with that executor.
  SharedUpstream(asio::any_io_executor home, UpstreamPtr inner) : home_(std::move(home)), inner_(std::move(inner)) {
    if (const auto* io = home_.target<asio::io_context::executor_type>()) homeIO_.emplace(*io);
  }

  asio::awaitable<base::Result<dns::MsgPtr>> ExchangeContext(const base::CancellationPtr& ctx,
                                                             const dns::Msg& q) override {
    if (homeIO_ && homeIO_->running_in_this_thread()) return inner_->ExchangeContext(ctx, q);
    return handOver(*inner_, home_, ctx, q);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
  base::Error Close() override { return inner_->Close(); }

 private:
  // The caller stays suspended in the co_await until the exchange has ended on the home thread, so
  // q may be read there; ctx is held here, since the caller's reference may be to a temporary.
  // The completion is dispatched back to the caller's own executor. inner and home by reference:
  // a query's caller holds this upstream, and a shared count bumped from every thread would be a
  // cache line that every query moves between cores.
  static asio::awaitable<base::Result<dns::MsgPtr>> handOver(Upstream& inner, const asio::any_io_executor& home,
                                                             base::CancellationPtr ctx, const dns::Msg& q) {
    co_return co_await asio::co_spawn(home, inner.ExchangeContext(ctx, q), asio::use_awaitable);
  }

  const asio::any_io_executor home_;
  std::optional<asio::io_context::executor_type> homeIO_;
  const UpstreamPtr inner_;
};

}  // namespace tarnwick::upstream
