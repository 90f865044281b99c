#include "upstream/bundled.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/first_result.h"
#include "base/recycle.h"
#include "util/spawn.h"

namespace tarnwick::upstream::bundled {

namespace {

struct parallelResult {
  dns::MsgPtr r;
  base::Error err;
  const Member* from = nullptr;  // a member of the group, which outlives the call
};

// Any NOERROR answer and any answer of a trusted member is taken at once.
bool accepted(const parallelResult& res) { return res.r->hdr.rcode == dns::RcodeSuccess || res.from->Trusted(); }

// What the exchanges of one query share; each holds it, so it lives as long as the last of them.
struct race {
  // A copy of the query's Context: the members read its question (never the Context's own
  // message), and the lines logged for each member's outcome name it.
  core::Context q;
  log::Logger logger;
};

// One member's exchange. It owns everything it touches, so it may outlive the call that started it.
// Its outcome is logged here, while the race is open: the waiter only sees the one that decides.
asio::awaitable<void> exchangeTask(MemberPtr u, base::CancellationPtr ctx, std::shared_ptr<const race> rc,
                                   base::FirstResultPtr<parallelResult> slot) {
  parallelResult res;
  res.from = u.get();
  try {
    auto r = co_await u->Exchange(ctx, *rc->q.Q());
    if (r) {
      res.r = std::move(*r);
    } else {
      res.err = std::move(r.error());
    }
  } catch (...) {
    // Nothing else would see it. Counted as this member's failure, so the others still decide.
    const std::string what = util::CurrentExceptionText();
    const auto& q = *rc->q.Q();
    const std::string qname = q.question.empty() ? std::string() : q.question.front().name.String();
    log::L().Error("upstream exchange threw",
                   {log::String("qname", qname), log::String("from", u->Address()), log::String("error", what)});
    res.r = nullptr;
    res.err = base::Error::New(what);
  }
  base::Grade grade = base::Grade::Good;
  if (res.err) {
    grade = base::Grade::Bad;
    if (!slot->Decided()) {
      // Every query fails while a member is down: a few lines a second say so.
      static log::RateLimit limit;
      if (std::uint64_t held; rc->logger.Enabled(log::Level::Warn) && limit.Allow(held)) {
        rc->logger.Warn("upstream failed", {rc->q.InfoField(), log::String("from", u->Address()), log::Err(res.err),
                                            log::Suppressed(held)});
      }
    }
  } else if (!accepted(res)) {
    // An error answer of an untrusted member: the first one is the last resort.
    grade = base::Grade::Spare;
    if (!slot->Decided()) {
      rc->logger.Debug("untrusted upstream returned an err rcode",
                       {rc->q.InfoField(), log::String("from", u->Address()), log::Int("rcode", res.r->hdr.rcode)});
    }
  }
  slot->Give(std::move(res), grade);
}

}  // namespace

BundledUpstream::BundledUpstream(std::vector<MemberPtr> us, log::Logger logger)
    : us_(std::move(us)), logger_(std::move(logger)) {
  if (us_.empty()) log::Fatal("us must contain at least one Upstream");
}

std::shared_ptr<BundledUpstream> NewBundledUpstream(std::vector<MemberPtr> us, log::Logger logger) {
  return std::make_shared<BundledUpstream>(std::move(us), std::move(logger));
}

asio::awaitable<base::Result<dns::MsgPtr>> BundledUpstream::ExchangeParallel(const base::CancellationPtr& ctx,
                                                                             core::Context& qctx) {
  // One upstream and nothing to log: its exchange is the result, handed through without a coroutine
  // frame of this call's own.
  if (us_.size() == 1 && !logger_.Enabled(log::Level::Debug)) return us_.front()->Exchange(ctx, *qctx.Q());
  return exchangeParallel(ctx, qctx);
}

asio::awaitable<base::Result<dns::MsgPtr>> BundledUpstream::exchangeParallel(const base::CancellationPtr& ctx,
                                                                             core::Context& qctx) {
  if (us_.size() == 1) {
    const auto& u = us_.front();
    auto r = co_await u->Exchange(ctx, *qctx.Q());
    if (r) logger_.Debug("response received", {qctx.InfoField(), log::String("from", u->Address())});
    co_return r;
  }

  auto ex = co_await asio::this_coro::executor;
  auto rc = std::allocate_shared<race>(base::Recycling<race>{});
  qctx.CopyTo(rc->q);
  rc->logger = logger_;
  // Decided by the first accepted answer; otherwise, once every member has reported, by the first
  // error answer held back, else by a failure.
  auto slot = base::FirstResult<parallelResult>::Make(us_.size());
  for (const auto& u : us_) asio::co_spawn(ex, exchangeTask(u, ctx, rc, slot), asio::detached);

  auto got = co_await slot->Wait(ctx);
  if (!got) co_return base::Fail(std::move(got.error()));
  if (got->err) co_return base::Fail(base::ErrNoResponse());
  if (accepted(*got)) {
    logger_.Debug("response accepted", {qctx.InfoField(), log::String("from", got->from->Address())});
  } else {
    logger_.Debug("candidate error response accepted", {qctx.InfoField(), log::String("from", got->from->Address())});
  }
  co_return std::move(got->r);
}

}  // namespace tarnwick::upstream::bundled
