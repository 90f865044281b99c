/*
 * Checks how executable steps are wrapped into nodes, linked both ways and run by ExecChainNode.
 * TraceStep writes its name to a shared trace, so the trace shows which steps ran and in what
 * order. A step can end the run by stopping or by returning an error, and the steps after it then
 * leave no trace.
 */
#include "core/chain.h"

#include <gtest/gtest.h>

#include "support/chain.h"

namespace tarnwick::core {
namespace {

using testsupport::NewTrace;
using testsupport::RunSync;
using testsupport::TraceStep;

// Links plain steps into a chain in order and returns its first node.
NodePtr Link(std::vector<ExecutablePtr> steps) {
  // Both directions have to be set for each pair. An empty list gives a null node, which
  // ExecChainNode accepts as a success.
  NodePtr first, prev;
  for (auto& s : steps) {
    auto n = WrapExecutable(s);
    if (prev) {
      prev->LinkNext(n);
      n->LinkPrevious(prev);
    } else {
      first = n;
    }
    prev = n;
  }
  return first;
}

TEST(Chain, NullNodeSucceedsAndTouchesNothing) {
  auto qctx = testsupport::NewQueryContext();
  auto err = RunSync(ExecChainNode(base::Cancellation::Background(), *qctx, nullptr));
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(qctx->R(), nullptr);
  EXPECT_EQ(qctx->Status(), ContextStatus::WaitingResponse);
}

TEST(Chain, StepsRunInOrderUntilOneStops) {
  auto trace = NewTrace();
  auto chain = Link({std::make_shared<TraceStep>("a", trace), std::make_shared<TraceStep>("b", trace, true),
                     std::make_shared<TraceStep>("c", trace)});
  auto qctx = testsupport::NewQueryContext();
  // Stopping early is not an error: b ends the chain, c does not run and the result is still Ok.
  EXPECT_TRUE(RunSync(ExecChainNode(base::Cancellation::Background(), *qctx, chain)).Ok());
  EXPECT_EQ(*trace, (std::vector<std::string>{"a", "b"}));
}

TEST(Chain, ErrorTravelsBackUnchanged) {
  auto trace = NewTrace();
  auto boom = base::Error::New("boom");
  auto chain = Link({std::make_shared<TraceStep>("a", trace), std::make_shared<TraceStep>("b", trace, false, boom),
                     std::make_shared<TraceStep>("c", trace)});
  auto qctx = testsupport::NewQueryContext();
  auto err = RunSync(ExecChainNode(base::Cancellation::Background(), *qctx, chain));
  EXPECT_EQ(err, boom);
  EXPECT_EQ(*trace, (std::vector<std::string>{"a", "b"}));
}

TEST(Chain, WrapExecutableAndLinks) {
  auto trace = NewTrace();
  ExecutablePtr step = std::make_shared<TraceStep>("a", trace);
  auto w1 = WrapExecutable(step);
  // The same step is wrapped twice because links live in the wrapper; with a shared one, a step
  // used at two positions would have its links overwritten.
  auto w2 = WrapExecutable(step);
  EXPECT_NE(w1, w2) << "each position in a chain gets its own wrapper";
  EXPECT_EQ(WrapExecutable(w1), w1) << "a node is used as it is";
  EXPECT_EQ(WrapExecutable(nullptr), nullptr);

  w1->LinkNext(w2);
  w2->LinkPrevious(w1);
  EXPECT_EQ(w1->Next(), w2);
  EXPECT_EQ(w2->Previous(), w1);
  EXPECT_EQ(w1->Previous(), nullptr);
  EXPECT_EQ(LastNode(w1), w2);
  EXPECT_EQ(LastNode(w2), w2);
  EXPECT_EQ(LastNode(nullptr), nullptr);
}

TEST(Chain, LinkedNodesDoNotKeepEachOtherAlive) {
  auto trace = NewTrace();
  // Weak pointers watch the nodes without owning them. If the links owned each other in both
  // directions, the pair would form a cycle and neither pointer would expire after the block.
  std::weak_ptr<ExecutableChainNode> first_w, second_w;
  {
    auto first = Link({std::make_shared<TraceStep>("a", trace), std::make_shared<TraceStep>("b", trace)});
    first_w = first;
    second_w = first->Next();
  }
  EXPECT_TRUE(first_w.expired());
  EXPECT_TRUE(second_w.expired());
}

}  // namespace
}  // namespace tarnwick::core
