#include "app/steps.h"

namespace tarnwick::app {

core::asio::awaitable<core::Error> end::Exec(const core::CtxPtr&, core::Context&, const core::NodePtr&) {
  co_return core::Error{};
}

core::asio::awaitable<core::Error> dropResponse::Exec(const core::CtxPtr& ctx, core::Context& qctx,
                                                      const core::NodePtr& next) {
  qctx.SetResponse(nullptr, core::ContextStatus::Dropped);
  co_return co_await core::ExecChainNode(ctx, qctx, next);
}

core::asio::awaitable<core::Error> blackList::Exec(const core::CtxPtr& ctx, core::Context& qctx,
                                                   const core::NodePtr& next) {
  if (matcher_->MatchMsg(*qctx.Q())) {
    auto r = std::make_shared<dns::Msg>();
    r->SetRcode(*qctx.Q(), dns::RcodeNameError);
    qctx.SetResponse(std::move(r), core::ContextStatus::Rejected);
    co_return core::Error{};
  }
  co_return co_await core::ExecChainNode(ctx, qctx, next);
}

}  // namespace tarnwick::app
