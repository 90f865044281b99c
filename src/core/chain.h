// Steps, predicates and the doubly linked chain they form.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "core/context.h"

namespace tarnwick::core {

class ExecutableChainNode;
using NodePtr = std::shared_ptr<ExecutableChainNode>;

// A step: does its work and decides whether the rest of the chain (from next) runs.
class Executable {
 public:
  virtual ~Executable() = default;
  virtual asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, Context& qctx, const NodePtr& next) = 0;
};
using ExecutablePtr = std::shared_ptr<Executable>;

// A predicate over a query.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr& ctx, Context& qctx) = 0;
};
using MatcherPtr = std::shared_ptr<Matcher>;

class ExecutableChainNode : public Executable {
 public:
  virtual void LinkNext(const NodePtr& n) = 0;
  virtual void LinkPrevious(const NodePtr& p) = 0;
  // Links are made while the chain is built, before it serves: the successor lives as long as
  // this node, so it is lent, not copied.
  virtual const NodePtr& Next() const = 0;
  virtual NodePtr Previous() const = 0;
};

// The two links of a chain node. prev is held weakly so that a linked chain owns its nodes only
// forwards and never forms a reference cycle.
class NodeLinker {
 public:
  void LinkNext(const NodePtr& n) { next_ = n; }
  void LinkPrevious(const NodePtr& p) { prev_ = p; }
  const NodePtr& Next() const { return next_; }
  NodePtr Previous() const { return prev_.lock(); }

 private:
  std::weak_ptr<ExecutableChainNode> prev_;
  NodePtr next_;
};

// One position of a plain step in one chain.
class ExecutableNodeWrapper final : public ExecutableChainNode {
 public:
  explicit ExecutableNodeWrapper(ExecutablePtr e) : e_(std::move(e)) {}

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, Context& qctx, const NodePtr& next) override;
  void LinkNext(const NodePtr& n) override { links_.LinkNext(n); }
  void LinkPrevious(const NodePtr& p) override { links_.LinkPrevious(p); }
  const NodePtr& Next() const override { return links_.Next(); }
  NodePtr Previous() const override { return links_.Previous(); }

  const ExecutablePtr& Wrapped() const { return e_; }

 private:
  ExecutablePtr e_;
  NodeLinker links_;
};

// Runs node with its own Next() as the next node; a null node succeeds with nothing done. The
// caller co_awaits the result at once and keeps node alive meanwhile (a chain's nodes live as long
// as the chain).
asio::awaitable<base::Error> ExecChainNode(const base::CancellationPtr& ctx, Context& qctx, const NodePtr& node);
// An awaitable that completes at once with err. A step that does its work before handing on (or
// instead of it) is then no coroutine itself: it returns ExecChainNode's awaitable or this one.
asio::awaitable<base::Error> Completed(base::Error err = {});
// The step itself when it already is a node, else a new wrapper around it.
NodePtr WrapExecutable(const ExecutablePtr& e);
// Follows Next() to the end.
NodePtr LastNode(const NodePtr& n);

}  // namespace tarnwick::core
