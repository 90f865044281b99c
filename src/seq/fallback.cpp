#include "seq/fallback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/spawn.h"

namespace tarnwick::seq {

const core::FieldTable<FallbackConfig>& FallbackConfig::Fields() {
  static const core::FieldTable<FallbackConfig> t{
      {"primary", &FallbackConfig::Primary},
      {"secondary", &FallbackConfig::Secondary},
      {"stat_length", &FallbackConfig::StatLength},
      {"threshold", &FallbackConfig::Threshold},
      {"fast_fallback", &FallbackConfig::FastFallback},
      {"always_standby", &FallbackConfig::AlwaysStandby},
  };
  return t;
}

// ---- status tracker ----

bool statusTracker::good() {
  std::lock_guard lk(mu_);
  return f_ < threshold_;
}

void statusTracker::update(std::uint8_t outcome) {
  std::lock_guard lk(mu_);
  if (status_.empty()) return;
  if (p_ >= status_.size()) p_ = 0;
  if (status_[p_] != 0) --f_;
  status_[p_] = outcome;
  if (outcome != 0) ++f_;
  ++p_;
}

std::shared_ptr<statusTracker> newStatusTracker(int threshold, int length) {
  return std::make_shared<statusTracker>(threshold, length);
}

// ---- race ----

void reportBranch(raceSlot& race, std::unique_ptr<Context> c, Error err, int from, const log::Logger& logger) {
  if (!err && c->R()) {
    race.Give({std::move(c), {}, from});
    return;
  }
  if (!race.Decided()) {
    if (err) {
      logger.Warn("sequence failed", {c->InfoField(), log::Int("sequence", from), log::Err(err)});
    } else {
      logger.Debug("sequence returned with an empty response", {c->InfoField(), log::Int("sequence", from)});
    }
  }
  race.Give({nullptr, std::move(err), from}, base::Grade::Bad);
}

Error takeRaceResult(Result<parallelECSResult> got, Context& qctx, const log::Logger& logger) {
  if (!got) return std::move(got.error());
  if (got->qCtx) {
    logger.Debug("sequence returned a response", {qctx.InfoField(), log::Int("sequence", got->from)});
    qctx.MoveFrom(std::move(*got->qCtx));
    return {};
  }
  qctx.SetResponse(nullptr, core::ContextStatus::ServerFailed);
  return base::ErrNoResponse();
}

Error branchThrew(const Context& c, int from) {
  const std::string what = util::CurrentExceptionText();
  log::L().Error("sequence threw", {c.InfoField(), log::Int("sequence", from), log::String("error", what)});
  return Error::New(what);
}

// ---- fallback node ----

Result<std::shared_ptr<FallbackNode>> ParseFallbackNode(FallbackConfig& cfg, const log::Logger& logger) {
  if (!cfg.Primary.Present()) return base::Fail(Error::New("primary is empty"));
  if (!cfg.Secondary.Present()) return base::Fail(Error::New("secondary is empty"));
  auto primary = ParseExecutableNode(cfg.Primary, logger);
  if (!primary) return base::Fail(base::Wrapf(primary.error(), "invalid primary sequence: "));
  auto secondary = ParseExecutableNode(cfg.Secondary, logger);
  if (!secondary) return base::Fail(base::Wrapf(secondary.error(), "invalid secondary sequence: "));

  std::shared_ptr<statusTracker> tracker;
  if (cfg.StatLength > 0) {
    if (cfg.Threshold > cfg.StatLength) cfg.Threshold = cfg.StatLength;
    tracker = newStatusTracker(cfg.Threshold, cfg.StatLength);
  }
  return std::make_shared<FallbackNode>(std::move(*primary), std::move(*secondary),
                                        std::chrono::milliseconds(cfg.FastFallback), cfg.AlwaysStandby,
                                        std::move(tracker), logger);
}

asio::awaitable<Error> FallbackNode::Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) {
  Error err;
  if (!primaryST_ || primaryST_->good()) {
    if (fastFallbackDuration_.count() <= 0) {
      err = co_await doPrimary(ctx, qctx);
    } else {
      err = co_await doFastFallback(ctx, qctx);
    }
  } else {
    logger_.Debug("primary is not good", {qctx.InfoField()});
    err = co_await doFallback(ctx, qctx);
  }
  if (err) co_return err;
  co_return co_await core::ExecChainNode(ctx, qctx, next);
}

asio::awaitable<Error> FallbackNode::doPrimary(const CancellationPtr& ctx, Context& qctx) const {
  Error err = co_await core::ExecChainNode(ctx, qctx, primary_);
  if (primaryST_) primaryST_->update(err || !qctx.R() ? 1 : 0);
  co_return err;
}

asio::awaitable<Error> FallbackNode::doSecondary(const CancellationPtr& ctx, Context& qctx) const {
  co_return co_await core::ExecChainNode(ctx, qctx, secondary_);
}

namespace {

// Holds the secondary back until admitAt, the primary's failure or the end of the race (failed
// ends with both). Nothing is armed when there is nothing left to wait for, so a race that is
// already decided costs no deadline at all.
asio::awaitable<void> holdBack(const CancellationPtr& failed, std::chrono::steady_clock::time_point admitAt) {
  if (failed->Done()) co_return;
  if (admitAt <= std::chrono::steady_clock::now()) co_return;
  auto admit = base::Cancellation::WithDeadline(co_await asio::this_coro::executor, failed, admitAt);
  co_await admit->Wait();
  // Ended by failed: leave the deadline queue at once rather than at admitAt.
  admit->Cancel();
}

}  // namespace

asio::awaitable<void> FallbackNode::primaryTask(std::shared_ptr<const FallbackNode> self, CancellationPtr ctx,
                                                std::unique_ptr<Context> c, raceSlotPtr race, CancellationPtr failed) {
  Error err;
  try {
    err = co_await self->doPrimary(ctx, *c);
  } catch (...) {
    err = branchThrew(*c, 1);
  }
  const bool good = !err && c->R();
  if (failed && !good) failed->Cancel();
  reportBranch(*race, std::move(c), std::move(err), 1, self->logger_);
  // The first good result given wins whatever comes after it, so the race is decided here: end it
  // now rather than when the waiter gets round to it, so the other branch stops waiting at once.
  if (good) ctx->Cancel();
}

asio::awaitable<void> FallbackNode::secondaryTask(std::shared_ptr<const FallbackNode> self, CancellationPtr ctx,
                                                  std::unique_ptr<Context> c, raceSlotPtr race, CancellationPtr failed,
                                                  std::optional<std::chrono::steady_clock::time_point> admitAt) {
  Error err;
  try {
    if (!admitAt) {
      err = co_await self->doSecondary(ctx, *c);
    } else if (self->alwaysStandby_) {
      err = co_await self->doSecondary(ctx, *c);
      co_await holdBack(failed, *admitAt);
    } else {
      co_await holdBack(failed, *admitAt);
      if (!ctx->Done()) err = co_await self->doSecondary(ctx, *c);
    }
  } catch (...) {
    err = branchThrew(*c, 2);
  }
  if (ctx->Done()) co_return;  // the race is over; nobody takes this result
  const bool good = !err && c->R();
  reportBranch(*race, std::move(c), std::move(err), 2, self->logger_);
  if (good) ctx->Cancel();
}

asio::awaitable<Error> FallbackNode::doFastFallback(const CancellationPtr& ctx, Context& qctx) {
  auto ex = co_await asio::this_coro::executor;
  auto child = base::Cancellation::WithCancel(ctx);
  // Fired by the primary when it fails; as a child of the race's context it also ends with it,
  // which wakes a secondary still holding back.
  auto failed = base::Cancellation::WithCancel(child);
  auto race = newRace(2);
  const auto admitAt = std::chrono::steady_clock::now() + fastFallbackDuration_;
  auto self = shared_from_this();
  asio::co_spawn(ex, primaryTask(self, child, qctx.Copy(), race, failed), asio::detached);
  asio::co_spawn(ex, secondaryTask(self, child, qctx.Copy(), race, failed, admitAt), asio::detached);
  Error err = takeRaceResult(co_await race->Wait(ctx), qctx, logger_);
  child->Cancel();
  co_return err;
}

asio::awaitable<Error> FallbackNode::doFallback(const CancellationPtr& ctx, Context& qctx) {
  auto ex = co_await asio::this_coro::executor;
  auto child = base::Cancellation::WithCancel(ctx);
  auto race = newRace(2);
  auto self = shared_from_this();
  asio::co_spawn(ex, primaryTask(self, child, qctx.Copy(), race, nullptr), asio::detached);
  asio::co_spawn(ex, secondaryTask(self, child, qctx.Copy(), race, nullptr, std::nullopt), asio::detached);
  Error err = takeRaceResult(co_await race->Wait(ctx), qctx, logger_);
  child->Cancel();
  co_return err;
}

}  // namespace tarnwick::seq
