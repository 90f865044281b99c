#include "seq/fallback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

// ---- results queue ----

void resultsQueue::complete(std::unique_ptr<waiter> w) {
  // Never resumed inline: the caller may be a branch deep inside a step, or the ending thread.
  if (w) asio::post(w->ex, std::move(w->h));
}

void resultsQueue::Push(parallelECSResult r) {
  std::unique_ptr<waiter> w;
  {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(r));
    w = std::move(waiter_);
  }
  complete(std::move(w));
}

void resultsQueue::wake() {
  std::unique_ptr<waiter> w;
  {
    std::lock_guard lk(mu_);
    w = std::move(waiter_);
  }
  complete(std::move(w));
}

asio::awaitable<void> resultsQueue::ready(const CancellationPtr& ctx) {
  // Completes once a result is queued or ctx has ended. The check and the parking of the waiter
  // happen under one lock, so neither a push nor the end of ctx can slip in between.
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ctx](auto handler) {
        auto w = std::make_unique<waiter>(asio::get_associated_executor(handler), std::move(handler));
        std::unique_lock lk(mu_);
        if (head_ < items_.size() || ctx->Done()) {
          lk.unlock();
          complete(std::move(w));
          return;
        }
        waiter_ = std::move(w);
      },
      asio::use_awaitable);
}

base::Cancellation::Subscription resultsQueue::WakeOnDone(const CancellationPtr& ctx) {
  // The callback may still run after the subscription is dropped, so it holds the queue itself.
  return ctx->OnDone([self = shared_from_this()](const Error&) { self->wake(); });
}

asio::awaitable<std::optional<parallelECSResult>> resultsQueue::Pop(const CancellationPtr& ctx) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (head_ < items_.size()) co_return std::move(items_[head_++]);
    }
    if (ctx->Done()) co_return std::nullopt;
    co_await ready(ctx);
  }
}

asio::awaitable<Error> asyncWait(const CancellationPtr& ctx, Context& qctx, const log::Logger& logger, resultsQueue& q,
                                 std::size_t n) {
  const auto sub = q.WakeOnDone(ctx);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await q.Pop(ctx);
    if (!r) co_return ctx->Err();
    if (r->err) {
      logger.Warn("sequence failed", {qctx.InfoField(), log::Int("sequence", r->from), log::Err(r->err)});
      continue;
    }
    if (r->qCtx && r->qCtx->R()) {
      logger.Debug("sequence returned a response", {qctx.InfoField(), log::Int("sequence", r->from)});
      qctx.MoveFrom(std::move(*r->qCtx));
      co_return Error{};
    }
    logger.Debug("sequence returned with an empty response", {qctx.InfoField(), log::Int("sequence", r->from)});
  }
  qctx.SetResponse(nullptr, core::ContextStatus::ServerFailed);
  co_return base::ErrNoResponse();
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

// Waits for the first of: the timer's expiry, or the end of failed (fired when the primary failed,
// and ended with the race itself).
asio::awaitable<void> admitted(const std::shared_ptr<pool::Timer>& t, const CancellationPtr& failed) {
  if (failed->Done()) co_return;
  // The callback may run on the ending thread even after the subscription is dropped, so it holds
  // the timer too: the timer goes back to the pool only when neither side can still touch it.
  auto sub = failed->OnDone([t](const Error&) { t->Stop(); });
  if (failed->Done()) co_return;
  co_await t->Wait();
}

// Holds the secondary back until admitAt, the primary's failure or the end of the race. The timer
// is taken only when there is something left to wait for, so a race that is already decided costs
// no timer at all.
asio::awaitable<void> holdBack(const CancellationPtr& failed, std::chrono::steady_clock::time_point admitAt) {
  if (failed->Done()) co_return;
  const auto left = admitAt - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return;
  // Owned here and by the wake-up callback: back to the pool only when neither can touch it.
  std::shared_ptr<pool::Timer> timer(pool::GetTimer(co_await asio::this_coro::executor, left).release(),
                                     pool::TimerReleaser{});
  co_await admitted(timer, failed);
}

}  // namespace

asio::awaitable<void> FallbackNode::primaryTask(std::shared_ptr<const FallbackNode> self, CancellationPtr ctx,
                                                std::unique_ptr<Context> c, resultsQueuePtr q, CancellationPtr failed) {
  Error err;
  try {
    err = co_await self->doPrimary(ctx, *c);
  } catch (...) {
    err = branchThrew(*c, 1);
  }
  const bool good = !err && c->R();
  if (failed && !good) failed->Cancel();
  q->Push({std::move(c), std::move(err), 1});
  // The first good result queued wins whatever comes after it, so the race is decided here: end it
  // now rather than when the waiter gets round to it, so the other branch stops waiting at once.
  if (good) ctx->Cancel();
}

asio::awaitable<void> FallbackNode::secondaryTask(std::shared_ptr<const FallbackNode> self, CancellationPtr ctx,
                                                  std::unique_ptr<Context> c, resultsQueuePtr q, CancellationPtr failed,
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
  q->Push({std::move(c), std::move(err), 2});
  if (good) ctx->Cancel();
}

asio::awaitable<Error> FallbackNode::doFastFallback(const CancellationPtr& ctx, Context& qctx) {
  auto ex = co_await asio::this_coro::executor;
  auto child = base::Cancellation::WithCancel(ctx);
  // Fired by the primary when it fails; as a child of the race's context it also ends with it,
  // which wakes a secondary still holding back.
  auto failed = base::Cancellation::WithCancel(child);
  auto q = std::make_shared<resultsQueue>(2);
  const auto admitAt = std::chrono::steady_clock::now() + fastFallbackDuration_;
  auto self = shared_from_this();
  asio::co_spawn(ex, primaryTask(self, child, qctx.Copy(), q, failed), asio::detached);
  asio::co_spawn(ex, secondaryTask(self, child, qctx.Copy(), q, failed, admitAt), asio::detached);
  Error err = co_await asyncWait(ctx, qctx, logger_, *q, 2);
  child->Cancel();
  co_return err;
}

asio::awaitable<Error> FallbackNode::doFallback(const CancellationPtr& ctx, Context& qctx) {
  auto ex = co_await asio::this_coro::executor;
  auto child = base::Cancellation::WithCancel(ctx);
  auto q = std::make_shared<resultsQueue>(2);
  auto self = shared_from_this();
  asio::co_spawn(ex, primaryTask(self, child, qctx.Copy(), q, nullptr), asio::detached);
  asio::co_spawn(ex, secondaryTask(self, child, qctx.Copy(), q, nullptr, std::nullopt), asio::detached);
  Error err = co_await asyncWait(ctx, qctx, logger_, *q, 2);
  child->Cancel();
  co_return err;
}

}  // namespace tarnwick::seq
