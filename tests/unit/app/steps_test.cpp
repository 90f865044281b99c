/*
 * Runs small chains through the real sequence parser to check two steps that steer a query: one
 * ends the chain early, the other discards the response and lets the chain go on.
 */
#include "app/steps.h"

#include <gtest/gtest.h>

#include "seq/seq.h"
#include "support/chain.h"

namespace tarnwick::app {
namespace {

using testsupport::NewQueryContext;
using testsupport::NewTrace;
using testsupport::RunSync;
using testsupport::TraceStep;

// Parses the steps into linked nodes and runs them from the first to completion before returning.
base::Error runChain(seq::DescList steps, core::Context& qctx) {
  auto first = seq::ParseExecutableNode(seq::Desc(std::move(steps)), log::Logger());
  EXPECT_TRUE(first);
  return RunSync(core::ExecChainNode(base::Cancellation::Background(), qctx, *first));
}

TEST(Steps, EndStopsTheChain) {
  auto trace = NewTrace();
  auto qctx = NewQueryContext();
  auto err = runChain(
      {std::make_shared<TraceStep>("a", trace), std::make_shared<end>(), std::make_shared<TraceStep>("b", trace)},
      *qctx);
  EXPECT_FALSE(err);
  EXPECT_EQ(*trace, (std::vector<std::string>{"a"}));
}

TEST(Steps, DropResponseClearsAndContinues) {
  auto trace = NewTrace();
  auto qctx = NewQueryContext();
  auto r = std::make_shared<dns::Msg>();
  r->SetReply(*qctx->Q());
  // A response is set beforehand so that the null response and Dropped status below can only come
  // from the step.
  qctx->SetResponse(r, core::ContextStatus::Responded);
  auto err = runChain({std::make_shared<dropResponse>(), std::make_shared<TraceStep>("after", trace)}, *qctx);
  EXPECT_FALSE(err);
  EXPECT_EQ(qctx->R(), nullptr);
  EXPECT_EQ(qctx->Status(), core::ContextStatus::Dropped);
  EXPECT_EQ(*trace, (std::vector<std::string>{"after"}));
}

}  // namespace
}  // namespace tarnwick::app
