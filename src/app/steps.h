// The program's own small steps, placed in the chain it assembles.
#pragma once

#include "core/chain.h"

namespace tarnwick::app {

// Stops the chain: the next node never runs.
class end final : public core::Executable {
 public:
  core::asio::awaitable<core::Error> Exec(const core::CtxPtr& ctx, core::Context& qctx,
                                          const core::NodePtr& next) override;
};

// Clears the response with status "dropped", then goes on with the next node.
class dropResponse final : public core::Executable {
 public:
  core::asio::awaitable<core::Error> Exec(const core::CtxPtr& ctx, core::Context& qctx,
                                          const core::NodePtr& next) override;
};

}  // namespace tarnwick::app
