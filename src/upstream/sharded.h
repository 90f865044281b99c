// One upstream per serving thread. Each serving thread runs its own io_context; giving each its
// own connections keeps a query, its upstream socket and the answer on one thread, so a query
// never pays for a wake-up of another thread.
#pragma once

#include <cstddef>
#include <vector>

#include "upstream/upstream.h"

namespace tarnwick::upstream {

// The index of the serving thread that runs the caller; 0 for any other thread.
std::size_t ThreadShard();
// Called once by each serving thread before it runs its io_context.
void SetThreadShard(std::size_t i);

class ShardedUpstream final : public Upstream {
 public:
  // shards[i] runs on the io_context of serving thread i.
  explicit ShardedUpstream(std::vector<UpstreamPtr> shards) : shards_(std::move(shards)) {}

  asio::awaitable<core::Result<dns::MsgPtr>> ExchangeContext(const core::CtxPtr& ctx, const dns::Msg& q) override {
    return shards_[ThreadShard() % shards_.size()]->ExchangeContext(ctx, q);
  }
  void CloseIdleConnections() override {
    for (const auto& s : shards_) s->CloseIdleConnections();
  }
  core::Error Close() override {
    for (const auto& s : shards_) s->Close();
    return {};
  }

 private:
  std::vector<UpstreamPtr> shards_;
};

}  // namespace tarnwick::upstream
