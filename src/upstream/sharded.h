// One upstream per serving thread. Each serving thread runs its own io_context; giving each its
// own connections keeps a query, its upstream socket and the answer on one thread, so a query
// never pays for a wake-up of another thread.
#pragma once

#include <cstddef>
#include <vector>

#include "net/thread_shard.h"
#include "upstream/upstream.h"

namespace tarnwick::upstream {

class ShardedUpstream final : public Upstream {
 public:
  // shards[i] runs on the io_context of serving thread i.
  explicit ShardedUpstream(std::vector<UpstreamPtr> shards) : shards_(std::move(shards)) {}

  asio::awaitable<base::Result<dns::MsgPtr>> ExchangeContext(const base::CancellationPtr& ctx,
                                                             const dns::Msg& q) override {
    return shards_[net::ThreadShard() % shards_.size()]->ExchangeContext(ctx, q);
  }
  void CloseIdleConnections() override {
    for (const auto& s : shards_) s->CloseIdleConnections();
  }
  base::Error Close() override {
    for (const auto& s : shards_) s->Close();
    return {};
  }

 private:
  std::vector<UpstreamPtr> shards_;
};

}  // namespace tarnwick::upstream
