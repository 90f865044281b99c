#include "upstream/bundled.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "util/spawn.h"

namespace tarnwick::upstream::bundled {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct parallelResult {
  dns::MsgPtr r;
  base::Error err;
  MemberPtr from;
};

using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, parallelResult)>;

// One upstream's exchange. It owns everything it touches, so it may outlive the call that started it.
asio::awaitable<void> exchangeTask(MemberPtr u, base::CancellationPtr ctx, std::shared_ptr<const dns::Msg> q,
                                   std::shared_ptr<ResultChannel> ch) {
  parallelResult res;
  try {
    auto r = co_await u->Exchange(ctx, *q);
    if (r) {
      res.r = std::move(*r);
    } else {
      res.err = std::move(r.error());
    }
  } catch (...) {
    // Nothing else would see it. Counted as this upstream's failure, so the others still decide.
    const std::string what = util::CurrentExceptionText();
    const std::string qname = q->question.empty() ? std::string() : q->question.front().name.String();
    log::L().Error("upstream exchange threw",
                   {log::String("qname", qname), log::String("from", u->Address()), log::String("error", what)});
    res.r = nullptr;
    res.err = base::Error::New(what);
  }
  res.from = std::move(u);
  // The channel has room for every upstream's result, so this never fails for lack of space.
  ch->try_send(boost::system::error_code{}, std::move(res));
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
  auto q = std::make_shared<const dns::Msg>(qctx.Q()->Copy());
  auto ch = std::make_shared<ResultChannel>(ex, us_.size());
  for (const auto& u : us_) asio::co_spawn(ex, exchangeTask(u, ctx, q, ch), asio::detached);

  std::optional<parallelResult> candidate;
  for (std::size_t i = 0; i < us_.size(); ++i) {
    if (ctx->Done()) co_return base::Fail(ctx->Err());
    auto got = co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
    if (got.index() == 1) co_return base::Fail(ctx->Err());
    auto& res = std::get<1>(std::get<0>(got));
    const auto& from = res.from->Address();
    if (res.err) {
      // Every query fails while an upstream is down: a few lines a second say so.
      static log::RateLimit limit;
      if (std::uint64_t held; logger_.Enabled(log::Level::Warn) && limit.Allow(held)) {
        logger_.Warn("upstream failed",
                     {qctx.InfoField(), log::String("from", from), log::Err(res.err), log::Suppressed(held)});
      }
      continue;
    }
    if (res.r->hdr.rcode == dns::RcodeSuccess || res.from->Trusted()) {
      logger_.Debug("response accepted", {qctx.InfoField(), log::String("from", from)});
      co_return std::move(res.r);
    }
    logger_.Debug("untrusted upstream returned an err rcode",
                  {qctx.InfoField(), log::String("from", from), log::Int("rcode", res.r->hdr.rcode)});
    if (!candidate) candidate = std::move(res);
  }
  if (candidate) {
    logger_.Debug("candidate error response accepted",
                  {qctx.InfoField(), log::String("from", candidate->from->Address())});
    co_return std::move(candidate->r);
  }
  co_return base::Fail(base::ErrNoResponse());
}

}  // namespace tarnwick::upstream::bundled
