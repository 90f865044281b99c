// The fallback node: a primary sub-chain and a secondary one, raced or held in reserve, and the
// race slot through which racing branches (here and in parallel sections) hand their copies of the
// query back.
//
//   FallbackConfig cfg;
//   cfg.Primary = DescList{localForward, dropIfNotLocal};
//   cfg.Secondary = remoteForward;
//   cfg.FastFallback = 50;  // ms before the secondary's answer is admitted
//   cfg.AlwaysStandby = true;
//   auto node = ParseFallbackNode(cfg, log::L());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/first_result.h"
#include "seq/seq.h"

namespace tarnwick::seq {

struct FallbackConfig {
  Desc Primary;
  Desc Secondary;
  int StatLength = 0;          // recent primary outcomes kept; 0 or less keeps none
  int Threshold = 0;           // failures among them at which the primary is unhealthy
  int FastFallback = 0;        // ms before the secondary is admitted; 0 or less: primary only
  bool AlwaysStandby = false;  // start the secondary at once and only hold its answer back

  static const core::FieldTable<FallbackConfig>& Fields();
};

// The outcomes of the most recent primary runs (0 success, 1 failure) in a ring.
class statusTracker {
 public:
  statusTracker(int threshold, int length) : threshold_(threshold), status_(static_cast<std::size_t>(length), 0) {}

  // True while the failures in the ring are below the threshold (never, for a threshold of 0).
  bool good();
  void update(std::uint8_t outcome);

 private:
  std::mutex mu_;
  int threshold_;
  std::vector<std::uint8_t> status_;
  std::size_t p_ = 0;
  int f_ = 0;
};

std::shared_ptr<statusTracker> newStatusTracker(int threshold, int length);

// The result of one racing branch: its own copy of the query's Context, and where it came from.
struct parallelECSResult {
  std::unique_ptr<Context> qCtx;
  Error err;
  int from = 0;
};

// The race of n branches: the first branch with a response wins at once; without one, the race is
// decided when all n have reported. A branch that finishes after that still gives, and ends.
using raceSlot = base::FirstResult<parallelECSResult>;
using raceSlotPtr = raceSlot::Ptr;
inline raceSlotPtr newRace(std::size_t n) { return raceSlot::Make(n); }

// Hands one branch's outcome to its race. A failure or an empty outcome is logged here, while the
// race is open: the waiter sees only the result that decides it.
void reportBranch(raceSlot& race, std::unique_ptr<Context> c, Error err, int from, const log::Logger& logger);

// What the wait on a race (co_await race->Wait(ctx)) brought: the winner's Context replaces the
// query's. No winner: the Context gets no response, status "server failed", and the error is
// base::ErrNoResponse(), the one the upstream groups return too. The end of ctx returns its error
// and leaves the Context as it was.
Error takeRaceResult(Result<parallelECSResult> got, Context& qctx, const log::Logger& logger);

// Called in the catch block of a racing branch's task, which nothing awaits: logs what was thrown at
// error level with the query, and returns it as the branch's error, so the race goes on without it.
Error branchThrew(const Context& c, int from);

// Primary only, fast fallback (the secondary admitted after a delay or once the primary failed) or,
// while the tracker judges the primary unhealthy, both at once. Racing branches run on copies of
// the query's Context under a child context that ends with the race, which stops the loser.
class FallbackNode final : public core::Executable, public std::enable_shared_from_this<FallbackNode> {
 public:
  FallbackNode(NodePtr primary, NodePtr secondary, std::chrono::milliseconds fastFallback, bool alwaysStandby,
               std::shared_ptr<statusTracker> tracker, log::Logger logger)
      : primary_(std::move(primary)),
        secondary_(std::move(secondary)),
        fastFallbackDuration_(fastFallback),
        alwaysStandby_(alwaysStandby),
        primaryST_(std::move(tracker)),
        logger_(std::move(logger)) {}

  asio::awaitable<Error> Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) override;

  const NodePtr& Primary() const { return primary_; }
  const NodePtr& Secondary() const { return secondary_; }
  bool AlwaysStandby() const { return alwaysStandby_; }
  const std::shared_ptr<statusTracker>& Tracker() const { return primaryST_; }
  std::chrono::milliseconds FastFallbackDuration() const { return fastFallbackDuration_; }

 private:
  asio::awaitable<Error> doPrimary(const CancellationPtr& ctx, Context& qctx) const;
  asio::awaitable<Error> doSecondary(const CancellationPtr& ctx, Context& qctx) const;
  asio::awaitable<Error> doFastFallback(const CancellationPtr& ctx, Context& qctx);
  asio::awaitable<Error> doFallback(const CancellationPtr& ctx, Context& qctx);

  static asio::awaitable<void> primaryTask(std::shared_ptr<const FallbackNode> self, CancellationPtr ctx,
                                           std::unique_ptr<Context> c, raceSlotPtr race, CancellationPtr failed);
  // Without a deadline the secondary is not held back (full fallback).
  static asio::awaitable<void> secondaryTask(std::shared_ptr<const FallbackNode> self, CancellationPtr ctx,
                                             std::unique_ptr<Context> c, raceSlotPtr race, CancellationPtr failed,
                                             std::optional<std::chrono::steady_clock::time_point> admitAt);

  NodePtr primary_;
  NodePtr secondary_;
  std::chrono::milliseconds fastFallbackDuration_;
  bool alwaysStandby_;
  std::shared_ptr<statusTracker> primaryST_;
  log::Logger logger_;
};

// Lowers cfg.Threshold to cfg.StatLength when it is above it.
Result<std::shared_ptr<FallbackNode>> ParseFallbackNode(FallbackConfig& cfg, const log::Logger& logger);

}  // namespace tarnwick::seq
