#include "app/steps.h"

namespace tarnwick::app {

// These steps never wait: each hands the next step's awaitable through (or a completed one), so
// it costs no coroutine frame of its own.

core::asio::awaitable<base::Error> end::Exec(const base::CancellationPtr&, core::Context&, const core::NodePtr&) {
  return core::Completed();
}

core::asio::awaitable<base::Error> dropResponse::Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                                      const core::NodePtr& next) {
  qctx.SetResponse(nullptr, core::ContextStatus::Dropped);
  return core::ExecChainNode(ctx, qctx, next);
}

core::asio::awaitable<base::Error> blackList::Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                                   const core::NodePtr& next) {
  if (matcher_->MatchMsg(*qctx.Q())) {
    auto r = std::make_shared<dns::Msg>();
    r->SetRcode(*qctx.Q(), dns::RcodeNameError);
    qctx.SetResponse(std::move(r), core::ContextStatus::Rejected, core::AnsweredBy::Blacklist);
    return core::Completed();
  }
  return core::ExecChainNode(ctx, qctx, next);
}

}  // namespace tarnwick::app
