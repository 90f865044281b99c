// The fallback node: a primary sub-chain and a secondary one, raced or held in reserve, and the
// results queue through which racing branches hand their copies of the query back.
//
//   FallbackConfig cfg;
//   cfg.Primary = DescList{localForward, dropIfNotLocal};
//   cfg.Secondary = remoteForward;
//   cfg.FastFallback = 50;  // ms before the secondary's answer is admitted
//   cfg.AlwaysStandby = true;
//   auto node = ParseFallbackNode(cfg, log::L());
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pool/pool.h"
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

// Results of racing branches, in order of arrival. Push never blocks, so a branch that finishes
// after the waiter has gone still delivers and ends; whatever it delivered is freed with the queue.
// Thread-safe.
class resultsQueue : public std::enable_shared_from_this<resultsQueue> {
 public:
  // Room for n results without allocating when n is at most 2.
  explicit resultsQueue(std::size_t n) { items_.reserve(n); }

  void Push(parallelECSResult r);
  // Wakes a waiting Pop when ctx ends; held for as long as Pop may wait on ctx.
  [[nodiscard]] base::Cancellation::Subscription WakeOnDone(const CancellationPtr& ctx);
  // The next result, or nothing when ctx ends first (which only wakes Pop under WakeOnDone).
  asio::awaitable<std::optional<parallelECSResult>> Pop(const CancellationPtr& ctx);

 private:
  asio::awaitable<void> ready(const CancellationPtr& ctx);
  void wake();

  std::mutex mu_;
  boost::container::small_vector<parallelECSResult, 2> items_;
  std::size_t head_ = 0;
  // The parked Pop. Handed over by pointer only: assigning one any_completion_handler to another
  // wraps it in itself over and over in Boost 1.81.
  struct waiter {
    waiter(asio::any_io_executor e, asio::any_completion_handler<void()> handler)
        : ex(std::move(e)), h(std::move(handler)) {}
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> h;
  };
  static void complete(std::unique_ptr<waiter> w);
  std::unique_ptr<waiter> waiter_;
};
using resultsQueuePtr = std::shared_ptr<resultsQueue>;

// Takes at most n results from q; the first one without error and with a response replaces the
// query's Context. None: the Context gets no response, status "server failed", and the error is
// base::ErrNoResponse(), the one the upstream groups return too.
// The end of ctx returns its error and leaves the Context as it was.
asio::awaitable<Error> asyncWait(const CancellationPtr& ctx, Context& qctx, const log::Logger& logger, resultsQueue& q,
                                 std::size_t n);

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
                                           std::unique_ptr<Context> c, resultsQueuePtr q, CancellationPtr failed);
  // Without a deadline the secondary is not held back (full fallback).
  static asio::awaitable<void> secondaryTask(std::shared_ptr<const FallbackNode> self, CancellationPtr ctx,
                                             std::unique_ptr<Context> c, resultsQueuePtr q, CancellationPtr failed,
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
