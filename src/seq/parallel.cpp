#include "seq/parallel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "seq/fallback.h"

namespace tarnwick::seq {

namespace {

// A branch without its own timeout still ends within this, even when the query's context has none.
constexpr std::chrono::seconds kBranchLimit{5};

asio::awaitable<void> branchTask(NodePtr branch, CancellationPtr ctx, std::unique_ptr<Context> c, raceSlotPtr race,
                                 int i, log::Logger logger) {
  Error err;
  try {
    err = co_await core::ExecChainNode(ctx, *c, branch);
  } catch (...) {
    err = branchThrew(*c, i);
  }
  reportBranch(*race, std::move(c), std::move(err), i, logger);
  ctx->Cancel();
}

}  // namespace

// Of these keys only "parallel" selects the section in parseSection; a mapping with just "timeout"
// is an unknown section.
const core::FieldTable<ParallelConfig>& ParallelConfig::Fields() {
  static const core::FieldTable<ParallelConfig> t{
      {"parallel", &ParallelConfig::Parallel},
      {"timeout", &ParallelConfig::Timeout},
  };
  return t;
}

const core::FieldTable<LBConfig>& LBConfig::Fields() {
  static const core::FieldTable<LBConfig> t{{"load_balance", &LBConfig::LoadBalance}};
  return t;
}

namespace {

// One node per entry; the first entry that does not parse is reported through wrap(err, index).
template <typename Wrap>
Result<std::vector<NodePtr>> parseBranches(const DescList& list, const log::Logger& logger, Wrap wrap) {
  std::vector<NodePtr> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto n = ParseExecutableNode(list[i], logger);
    if (!n) return base::Fail(wrap(n.error(), i));
    out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<ParallelNode>> ParseParallelNode(const ParallelConfig& cfg, const log::Logger& logger) {
  auto s = parseBranches(cfg.Parallel, logger, [](const Error& e, std::size_t i) {
    return base::Wrapf(e, "invalid parallel command at index {}: ", i);
  });
  if (!s) return base::Fail(s.error());
  return std::make_shared<ParallelNode>(std::move(*s), std::chrono::seconds(cfg.Timeout), logger);
}

asio::awaitable<Error> ParallelNode::Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) {
  if (s_.empty()) co_return co_await core::ExecChainNode(ctx, qctx, next);
  auto ex = co_await asio::this_coro::executor;
  auto race = newRace(s_.size());
  for (std::size_t i = 0; i < s_.size(); ++i) {
    CancellationPtr bctx = timeout_.count() > 0
                               ? base::Cancellation::WithTimeout(ex, base::Cancellation::Background(), timeout_)
                               : base::Cancellation::WithTimeout(ex, ctx, kBranchLimit);
    asio::co_spawn(ex, branchTask(s_[i], std::move(bctx), qctx.Copy(), race, static_cast<int>(i), logger_),
                   asio::detached);
  }
  if (Error err = takeRaceResult(co_await race->Wait(ctx), qctx, logger_)) co_return err;
  co_return co_await core::ExecChainNode(ctx, qctx, next);
}

Result<std::shared_ptr<LBNode>> ParseLBNode(const LBConfig& cfg, const log::Logger& logger) {
  auto b = parseBranches(cfg.LoadBalance, logger, [](const Error& e, std::size_t i) {
    return base::Wrapf(e, "invalid load balance command #{}: ", i);
  });
  if (!b) return base::Fail(b.error());
  return std::make_shared<LBNode>(std::move(*b));
}

asio::awaitable<Error> LBNode::Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) {
  if (branchNode_.empty()) co_return co_await core::ExecChainNode(ctx, qctx, next);
  const std::uint32_t i =
      (p_.fetch_add(1, std::memory_order_relaxed) + 1) % static_cast<std::uint32_t>(branchNode_.size());
  // An empty branch has no last node to link onwards: go on with the next node directly.
  const NodePtr& branch = branchNode_[i] ? branchNode_[i] : next;
  if (Error err = co_await core::ExecChainNode(ctx, qctx, branch))
    co_return base::Wrapf(err, "command sequence #{}: ", i);
  co_return Error{};
}

void LBNode::LinkNext(const NodePtr& n) {
  links_.LinkNext(n);
  for (const auto& b : branchNode_) {
    // The branch's end is linked, not its first node; otherwise the chain would stop after the
    // branch.
    if (b) core::LastNode(b)->LinkNext(n);
  }
}

void LBNode::LinkPrevious(const NodePtr& p) {
  links_.LinkPrevious(p);
  for (const auto& b : branchNode_) {
    if (b) b->LinkPrevious(p);
  }
}

}  // namespace tarnwick::seq
