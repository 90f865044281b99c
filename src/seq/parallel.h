// Parallel sections (every sub-chain at once on copies of the query, first good answer wins) and
// load-balance sections (one sub-chain per query, in turn).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "seq/seq.h"

namespace tarnwick::seq {

struct ParallelConfig {
  DescList Parallel;
  std::uint32_t Timeout = 0;  // seconds; above 0 the branches outlive the query up to this long

  static const core::FieldTable<ParallelConfig>& Fields();
};

class ParallelNode final : public core::Executable {
 public:
  ParallelNode(std::vector<NodePtr> s, std::chrono::seconds timeout, log::Logger logger)
      : s_(std::move(s)), timeout_(timeout), logger_(std::move(logger)) {}

  asio::awaitable<Error> Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) override;

 private:
  std::vector<NodePtr> s_;
  std::chrono::seconds timeout_;
  log::Logger logger_;
};

Result<std::shared_ptr<ParallelNode>> ParseParallelNode(const ParallelConfig& cfg, const log::Logger& logger);

struct LBConfig {
  DescList LoadBalance;

  static const core::FieldTable<LBConfig>& Fields();
};

// Runs branch (p + 1) mod n for the p-th query. The chain goes on through the branch's last node,
// which LinkNext joins to the node after this one.
class LBNode final : public core::ExecutableChainNode {
 public:
  explicit LBNode(std::vector<NodePtr> branches) : branchNode_(std::move(branches)) {}

  asio::awaitable<Error> Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) override;
  void LinkNext(const NodePtr& n) override;
  void LinkPrevious(const NodePtr& p) override;
  const NodePtr& Next() const override { return links_.Next(); }
  NodePtr Previous() const override { return links_.Previous(); }

 private:
  core::NodeLinker links_;
  std::vector<NodePtr> branchNode_;
  std::atomic<std::uint32_t> p_{0};
};

Result<std::shared_ptr<LBNode>> ParseLBNode(const LBConfig& cfg, const log::Logger& logger);

}  // namespace tarnwick::seq
