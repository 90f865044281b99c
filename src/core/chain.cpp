#include "core/chain.h"

namespace tarnwick::core {

asio::awaitable<Error> ExecutableNodeWrapper::Exec(const CtxPtr& ctx, Context& qctx, const NodePtr& next) {
  // The step's own coroutine, handed through: the caller co_awaits it at once, so the references
  // stay valid, and the wrapper costs no coroutine frame of its own.
  return e_->Exec(ctx, qctx, next);
}

asio::awaitable<Error> ExecChainNode(const CtxPtr& ctx, Context& qctx, const NodePtr& node) {
  if (!node) co_return Error{};
  // Held here so the node and its successor outlive the call even if the caller's pointer changes.
  const NodePtr self = node;
  const NodePtr next = self->Next();
  co_return co_await self->Exec(ctx, qctx, next);
}

NodePtr WrapExecutable(const ExecutablePtr& e) {
  if (!e) return nullptr;
  if (auto n = std::dynamic_pointer_cast<ExecutableChainNode>(e)) return n;
  return std::make_shared<ExecutableNodeWrapper>(e);
}

NodePtr LastNode(const NodePtr& n) {
  NodePtr cur = n;
  if (!cur) return cur;
  for (NodePtr nx = cur->Next(); nx; nx = cur->Next()) cur = std::move(nx);
  return cur;
}

}  // namespace tarnwick::core
