// The program's own small steps, placed in the chain it assembles.
#pragma once

#include <memory>

#include "core/chain.h"
#include "matcher/msg_matcher.h"

namespace tarnwick::app {

// Stops the chain: the next node never runs.
class end final : public core::Executable {
 public:
  core::asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                          const core::NodePtr& next) override;
};

// Clears the response with status "dropped", then goes on with the next node.
class dropResponse final : public core::Executable {
 public:
  core::asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                          const core::NodePtr& next) override;
};

// Answers NXDOMAIN, with status "rejected", to queries whose name is on the list; lets every
// other query pass on.
class blackList final : public core::Executable {
 public:
  explicit blackList(std::shared_ptr<matcher::msg_matcher::QNameMatcher> m) : matcher_(std::move(m)) {}
  core::asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                          const core::NodePtr& next) override;

 private:
  std::shared_ptr<matcher::msg_matcher::QNameMatcher> matcher_;
};

}  // namespace tarnwick::app
