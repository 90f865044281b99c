#include "server/handler.h"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "core/counters.h"
#include "server/serve_shared.h"

namespace tarnwick::server {

namespace {

constexpr std::chrono::seconds kDefaultQueryTimeout{5};

// Runs a cleanup when the scope ends, on every path out of the coroutine.
template <typename F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed) f_();
  }
  // Set only once the resource is really held, so an early return does not release what was never
  // taken.
  bool armed = false;

 private:
  F f_;
};

}  // namespace

std::chrono::nanoseconds DefaultHandler::queryTimeout() const {
  return QueryTimeout > std::chrono::nanoseconds::zero() ? QueryTimeout
                                                         : std::chrono::nanoseconds(kDefaultQueryTimeout);
}

void DefaultHandler::initLimiter(const asio::any_io_executor& ex) {
  std::call_once(initOnce_, [&] {
    if (ConcurrentLimit > 0) {
      // 8 x the limit, refused by the limiter when it overflows.
      const long long maxWaiting = 8LL * ConcurrentLimit;
      const int mw = maxWaiting > std::numeric_limits<int>::max() ? -1 : static_cast<int>(maxWaiting);
      limiter_ = NewConcurrentLimiter(ex, ConcurrentLimit, mw);
    }
  });
}

void DefaultHandler::logEntry(const base::Error& err, const core::Context& qctx) const {
  if (err) {
    // One line per failed query would let a dead upstream or a flood of clients fill the log.
    static log::RateLimit limit;
    if (std::uint64_t held; Logger.Enabled(log::Level::Warn) && limit.Allow(held)) {
      Logger.Warn("entry returned an err", {qctx.InfoField(), log::Err(err), log::Suppressed(held)});
    }
  } else if (Logger.Enabled(log::Level::Debug)) {
    Logger.Debug("entry returned", {qctx.InfoField(), log::String("status", core::StatusString(qctx.Status()))});
  }
}

void DefaultHandler::logWriteErr(const base::Error& werr, const core::Context& qctx) const {
  static log::RateLimit writeLimit;
  if (std::uint64_t held; werr && Logger.Enabled(log::Level::Warn) && writeLimit.Allow(held)) {
    Logger.Warn("failed to write response", {qctx.InfoField(), log::Err(werr), log::Suppressed(held)});
  }
}

// The whole handling of one query, as the caller's coroutine (ServeDNS) or as a task of its own
// (ServeTask): the same body, so that a datagram's query costs one coroutine frame, not two.
template <bool AsTask>
DefaultHandler::ServeResult<AsTask> DefaultHandler::serve([[maybe_unused]] std::optional<util::Work> work,
                                                          const log::Logger* taskLog, const base::CancellationPtr& ctx,
                                                          dns::MsgPtr q, ResponseWriter& w, core::RequestMetaPtr meta) {
  // Taken now: meta goes to the query's context.
  const std::optional<asio::ip::address> client = AsTask && meta ? meta->ClientIP : std::nullopt;
  try {
    auto ex = co_await asio::this_coro::executor;
    // Counted on whichever thread runs the query at that moment (see core/counters.h).
    {
      core::QueryCounters& c = core::ThreadCounters();
      if (meta && meta->FromUDP) {
        c.queriesUDP.Add();
      } else {
        c.queriesTCP.Add();
      }
      const auto type = q->question.empty() ? core::QType::Other : core::QTypeOf(q->question.front().qtype);
      c.queriesByType[static_cast<std::size_t>(type)].Add();
    }
    initLimiter(ex);

    // Keep an earlier deadline of the caller's; otherwise bound the query here.
    const auto deadline = base::Clock::now() + queryTimeout();
    base::CancellationPtr derived;
    const auto given = ctx->Deadline();
    if (!given || *given >= deadline) derived = base::Cancellation::WithDeadline(ex, ctx, deadline);
    const base::CancellationPtr& bounded = derived ? derived : ctx;
    Defer releaseDerived([&] { derived->Cancel(); });
    releaseDerived.armed = static_cast<bool>(derived);

    ConcurrentLimiter* lim = limiter_.get();
    Defer waitDone([lim] { lim->WaitDone(); });
    Defer runDone([lim] { lim->RunDone(); });
    bool admitted = true;
    if (lim) {
      admitted = lim->Wait();
      if (admitted) {
        waitDone.armed = true;
        admitted = co_await lim->Run(bounded);
        runDone.armed = admitted;
      }
    }

    if (!admitted) {
      core::QueryCounters& c = core::ThreadCounters();
      c.noAnswer.Add();
      c.limiterRejected.Add();
    } else {
      auto qctx = core::Context::NewContext(q, std::move(meta));
      // The thread's own pin, held to the end of the query: a reload meanwhile leaves it its chain.
      ChainSlots::Pin chain;
      if (Chains) chain = Chains->Current();
      const core::NodePtr& entry = chain ? chain->entry : Entry;
      const base::Error err = co_await core::ExecChainNode(bounded, *qctx, entry);
      logEntry(err, *qctx);

      dns::MsgPtr answer;
      core::AnsweredBy by = qctx->AnsweredByStep();
      core::QueryCounters& c = core::ThreadCounters();  // after the chain: the thread may differ
      if (err || qctx->Status() == core::ContextStatus::ServerFailed) {
        answer = std::make_shared<dns::Msg>();
        answer->SetRcode(*q, dns::RcodeServerFailure);
        by = core::AnsweredBy::ServFail;
        c.servfail.Add();
      } else {
        answer = qctx->R();
      }

      if (!answer) {
        c.noAnswer.Add();
      } else {
        c.answered.Add();
        c.answersByRcode[static_cast<std::size_t>(core::RcodeClassOf(answer->hdr.rcode))].Add();
        c.answersBy[static_cast<std::size_t>(by)].Add();
        if (RecursionAvailable) answer->hdr.recursion_available = true;
        base::Error werr;
        if (auto now = w.TryWrite(*answer)) {
          werr = std::move(*now);
        } else {
          werr = co_await w.Write(*answer);
        }
        logWriteErr(werr, *qctx);
      }
    }
  } catch (...) {
    // A task's failure has nowhere to go but the log (the query stays held, so it can be named);
    // the caller of ServeDNS gets it thrown.
    if constexpr (!AsTask) throw;
    detail::logQueryException(*taskLog, q.get(), client);
  }
  if constexpr (!AsTask) co_return base::Error{};
}

asio::awaitable<base::Error> DefaultHandler::ServeDNS(const base::CancellationPtr& ctx, dns::MsgPtr q,
                                                      ResponseWriter& w, core::RequestMetaPtr meta) {
  return serve<false>(std::nullopt, nullptr, ctx, std::move(q), w, std::move(meta));
}

util::Task DefaultHandler::ServeTask(util::Work work, const log::Logger& logger, const base::CancellationPtr& ctx,
                                     dns::MsgPtr q, ResponseWriter& w, core::RequestMetaPtr meta) {
  return serve<true>(std::move(work), &logger, ctx, std::move(q), w, std::move(meta));
}

util::Task Handler::ServeTask(util::Work, const log::Logger& logger, const base::CancellationPtr& ctx, dns::MsgPtr q,
                              ResponseWriter& w, core::RequestMetaPtr meta) {
  const std::optional<asio::ip::address> client = meta ? meta->ClientIP : std::nullopt;
  try {
    const base::Error err = co_await ServeDNS(ctx, q, w, std::move(meta));
    if (err) detail::logHandlerErr(logger, err);
  } catch (...) {
    detail::logQueryException(logger, q.get(), client);
  }
}

}  // namespace tarnwick::server
