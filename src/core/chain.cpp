#include "core/chain.h"

namespace tarnwick::core {

asio::awaitable<base::Error> ExecutableNodeWrapper::Exec(const base::CancellationPtr& ctx, Context& qctx,
                                                         const NodePtr& next) {
  // The step's own coroutine, handed through: the caller co_awaits it at once, so the references
  // stay valid, and the wrapper costs no coroutine frame of its own.
  return e_->Exec(ctx, qctx, next);
}

asio::awaitable<base::Error> Completed(base::Error err) { co_return err; }

asio::awaitable<base::Error> ExecChainNode(const base::CancellationPtr& ctx, Context& qctx, const NodePtr& node) {
  // The node's own coroutine, handed through: no frame of its own for each step of the chain.
  if (!node) return Completed();
  return node->Exec(ctx, qctx, node->Next());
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
