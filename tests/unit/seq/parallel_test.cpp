/*
 * Runs the racing and the rotating node of a sequence against scripted steps and checks who
 * answered, what ran afterwards and which error came back. A test parses a node, links a step
 * behind it where the rest of the chain matters, and drives it with ExecChainNode inside RunSync.
 * Scripted steps put their id in the TTL of the answer, so AnsweredBy can name the winner from the
 * query context alone. Trace steps append their names to a shared list, which shows their order
 * and whether the chain went on.
 */
#include "seq/parallel.h"

#include <gtest/gtest.h>

#include "core/plugin.h"
#include "seq/fallback.h"
#include "support/chain.h"
#include "support/log_capture.h"
#include "unit/seq/race_util.h"

namespace tarnwick::seq {
namespace {

using base::Cancellation;
using racetest::AnsweredBy;
using racetest::Outcome;
using racetest::Scripted;
using namespace std::chrono_literals;

// The id becomes the TTL of the answer and the text of the failure; ids start at 1, since
// AnsweredBy returns 0 for no response.
std::shared_ptr<Scripted> Sc(std::uint32_t id, std::chrono::milliseconds d, Outcome o) {
  return std::make_shared<Scripted>(id, d, o);
}

// A step that throws, as a programming error would.
class Throwing : public core::Executable {
 public:
  asio::awaitable<base::Error> Exec(const base::CancellationPtr&, core::Context&, const core::NodePtr&) override {
    throw std::runtime_error("step threw");
    // Never reached, but it makes the function a coroutine: the throw then happens when the step
    // is awaited, not while Exec is being called.
    co_return base::Error{};
  }
};

NodePtr Parallel(DescList branches, std::uint32_t timeout = 0) {
  ParallelConfig cfg;
  cfg.Parallel = std::move(branches);
  cfg.Timeout = timeout;
  auto n = ParseParallelNode(cfg, log::L().Named("par"));
  EXPECT_TRUE(n) << n.error().Message();
  return core::WrapExecutable(*n);
}

TEST(ParallelNode, FirstGoodAnswerWins) {
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<Scripted>> branches;
    std::uint32_t winner;
    const char* err;
  };
  // Delays fix the order of events: in the third case branches 1 and 3 end at once without an
  // answer, and the race still has to wait 20ms for branch 2.
  const Case cases[] = {
      {"faster answer wins", {Sc(1, 200ms, Outcome::Respond), Sc(2, 5ms, Outcome::Respond)}, 2, ""},
      {"failure is skipped", {Sc(1, 0ms, Outcome::Fail), Sc(2, 20ms, Outcome::Respond)}, 2, ""},
      {"empty answer is skipped",
       {Sc(1, 0ms, Outcome::Empty), Sc(2, 20ms, Outcome::Respond), Sc(3, 0ms, Outcome::Fail)},
       2,
       ""},
      {"none answers", {Sc(1, 0ms, Outcome::Fail), Sc(2, 5ms, Outcome::Empty)}, 0, "no response"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    DescList d;
    for (const auto& b : tc.branches) d.emplace_back(b);
    auto trace = testsupport::NewTrace();
    auto node = Parallel(std::move(d));
    // This step tells whether the chain goes on: it must run after a win and stay silent when no
    // branch answered.
    node->LinkNext(core::WrapExecutable(std::make_shared<testsupport::TraceStep>("after", trace)));
    auto qctx = testsupport::NewQueryContext();
    Error err = testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, node));
    EXPECT_EQ(err.Message(), tc.err);
    EXPECT_EQ(AnsweredBy(*qctx), tc.winner);
    if (tc.winner) {
      EXPECT_EQ(qctx->Status(), core::ContextStatus::Responded);
      EXPECT_EQ(*trace, std::vector<std::string>{"after"});
    } else {
      EXPECT_TRUE(err.Is(base::ErrNoResponse()));
      EXPECT_EQ(qctx->Status(), core::ContextStatus::ServerFailed);
      EXPECT_TRUE(trace->empty());
    }
  }
}

// Nothing awaits a branch's task: a throw becomes that branch's error, and the race goes on.
TEST(ParallelNode, ThrowingBranchCountsAsFailed) {
  testsupport::LogLines logs;
  auto qctx = testsupport::NewQueryContext();
  Error err = testsupport::RunSync(core::ExecChainNode(
      Cancellation::Background(), *qctx, Parallel({std::make_shared<Throwing>(), Sc(2, 20ms, Outcome::Respond)})));
  EXPECT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(AnsweredBy(*qctx), 2u);
  // Exactly one line: the failure is reported once, under the branch's zero-based position, with
  // the text of the exception.
  EXPECT_EQ(logs.With({"\tpar\t", "sequence failed", "\"sequence\": 0", "step threw"}).size(), 1u);

  // With no branch left to answer, the exceptions must turn into the usual no-response error
  // instead of reaching the caller.
  auto none = testsupport::NewQueryContext();
  err = testsupport::RunSync(core::ExecChainNode(
      Cancellation::Background(), *none, Parallel({std::make_shared<Throwing>(), std::make_shared<Throwing>()})));
  EXPECT_TRUE(err.Is(base::ErrNoResponse())) << err.Message();
}

TEST(ParallelNode, FailedBranchIsLoggedWithItsIndex) {
  testsupport::LogLines logs;
  auto node = Parallel(DescList{Sc(7, 0ms, Outcome::Fail), Sc(8, 10ms, Outcome::Respond)});
  auto qctx = testsupport::NewQueryContext();
  EXPECT_TRUE(testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, node)).Ok());
  auto warns = logs.With({"\tpar\t", "sequence failed"});
  ASSERT_EQ(warns.size(), 1u);
  // The index is the place in the list, 0, while the step's own id, 7, shows up only in the error
  // text.
  EXPECT_NE(warns[0].find("\"sequence\": 0"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("\"error\": \"7 failed\""), std::string::npos) << warns[0];
}

TEST(ParallelNode, EmptySectionContinues) {
  auto trace = testsupport::NewTrace();
  // An empty list still parses to a real node that can be linked. It must not end like a race in
  // which no branch answers, which gives ErrNoResponse and ServerFailed.
  auto node = ParseExecutableNode(YAML::Load("{parallel: []}"), log::Logger());
  ASSERT_TRUE(node) << node.error().Message();
  (*node)->LinkNext(core::WrapExecutable(std::make_shared<testsupport::TraceStep>("after", trace)));
  auto qctx = testsupport::NewQueryContext();
  EXPECT_TRUE(testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, *node)).Ok());
  EXPECT_EQ(*trace, std::vector<std::string>{"after"});
  EXPECT_EQ(qctx->Status(), core::ContextStatus::WaitingResponse);
}

TEST(ParallelNode, BranchContexts) {
  // Without a timeout the branches end with the query; with one they outlive it and finish.
  for (std::uint32_t timeout : {0u, 3u}) {
    SCOPED_TRACE(timeout);
    // The query gives up at 20ms and this branch needs 300ms. With timeout 0 it is cancelled at
    // about 20ms; with timeout 3 it runs on to 300ms and counts as finished.
    auto slow = Sc(1, 300ms, Outcome::Respond);
    auto node = Parallel(DescList{slow}, timeout);
    auto qctx = testsupport::NewQueryContext();
    // A coroutine is needed because WithTimeout wants the executor the query runs on. The closure
    // is a temporary that lives until RunSync returns, so its reference captures stay valid
    // throughout.
    Error err = testsupport::RunSync([&]() -> asio::awaitable<Error> {
      auto ctx = Cancellation::WithTimeout(co_await asio::this_coro::executor, Cancellation::Background(), 20ms);
      co_return co_await core::ExecChainNode(ctx, *qctx, node);
    }());
    EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
    // With timeout 3 the branch does produce an answer, but after the query has ended, and it must
    // not land in this context.
    EXPECT_EQ(qctx->R(), nullptr);
    // RunSync returns once every task has ended.
    EXPECT_EQ(slow->Rec()->cancelled, timeout == 0 ? 1 : 0);
    EXPECT_EQ(slow->Rec()->finished, timeout == 0 ? 0 : 1);
  }
}

TEST(LBNode, RotatesAndContinues) {
  auto trace = testsupport::NewTrace();
  auto lb = ParseLBNode(LBConfig{DescList{std::make_shared<testsupport::TraceStep>("b0", trace),
                                          std::make_shared<testsupport::TraceStep>("b1", trace)}},
                        log::Logger());
  ASSERT_TRUE(lb);
  auto first = ParseExecutableNode(DescList{NodePtr(*lb), std::make_shared<testsupport::TraceStep>("after", trace)},
                                   log::Logger());
  ASSERT_TRUE(first);
  for (int i = 0; i < 4; ++i) {
    auto qctx = testsupport::NewQueryContext();
    EXPECT_TRUE(testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, *first)).Ok());
  }
  // With two branches the first query takes index 1, then 0, 1, 0. The contexts were new each
  // time, so the position in the rotation has to outlive a query.
  EXPECT_EQ(*trace, (std::vector<std::string>{"b1", "after", "b0", "after", "b1", "after", "b0", "after"}));

  // One branch: always branch 0. A branch that stops keeps the rest of the chain from running.
  trace->clear();
  // The third argument makes the step stop the chain, so "after" is linked but never recorded.
  auto single =
      ParseLBNode(LBConfig{DescList{std::make_shared<testsupport::TraceStep>("only", trace, true)}}, log::Logger());
  ASSERT_TRUE(single);
  auto chain = ParseExecutableNode(DescList{NodePtr(*single), std::make_shared<testsupport::TraceStep>("after", trace)},
                                   log::Logger());
  ASSERT_TRUE(chain);
  for (int i = 0; i < 2; ++i) {
    auto qctx = testsupport::NewQueryContext();
    testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, *chain));
  }
  EXPECT_EQ(*trace, (std::vector<std::string>{"only", "only"}));
}

TEST(LBNode, BranchErrorNamesTheBranch) {
  auto trace = testsupport::NewTrace();
  const Error boom = Error::New("boom");
  // The failing step stands second because the first query through a new node with two branches
  // takes index 1.
  auto lb = ParseLBNode(LBConfig{DescList{std::make_shared<testsupport::TraceStep>("b0", trace),
                                          std::make_shared<testsupport::TraceStep>("b1", trace, false, boom)}},
                        log::Logger());
  ASSERT_TRUE(lb);
  auto qctx = testsupport::NewQueryContext();
  Error err = testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, NodePtr(*lb)));
  EXPECT_EQ(err.Message(), "command sequence #1: boom");
  EXPECT_TRUE(err.Is(boom));
}

TEST(LBNode, EmptyOrEmptyBranchContinues) {
  auto trace = testsupport::NewTrace();
  // No branches at all, and one branch without steps: either way the query must pass straight to
  // the next node.
  for (const char* y : {"{load_balance: []}", "{load_balance: [[]]}"}) {
    SCOPED_TRACE(y);
    trace->clear();
    auto lb = ParseExecutableNode(YAML::Load(y), log::Logger());
    ASSERT_TRUE(lb) << lb.error().Message();
    (*lb)->LinkNext(core::WrapExecutable(std::make_shared<testsupport::TraceStep>("after", trace)));
    auto qctx = testsupport::NewQueryContext();
    EXPECT_TRUE(testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, *lb)).Ok());
    EXPECT_EQ(*trace, std::vector<std::string>{"after"});
  }
}

TEST(ParseSections, Errors) {
  struct Case {
    const char* yaml;
    // The whole message, or null where only the section's prefix is compared.
    const char* want;
  };
  // The tag a need not be registered, as tags are looked up only when a chain runs; these errors
  // come from the shape and values of the YAML alone.
  const Case cases[] = {
      {"{parallel: [a, {x: 1}]}", "invalid parallel section: invalid parallel command at index 1: unknown section"},
      {"{load_balance: [{x: 1}]}", "invalid load balance section: invalid load balance command #0: unknown section"},
      {"{parallel: [a], timeout: -1}", nullptr},
      {"{parallel: [a], extra: 1}", nullptr},
      {"{load_balance: [a], timeout: 1}", nullptr},
  };
  for (const auto& tc : cases) {
    auto n = ParseExecutableNode(YAML::Load(tc.yaml), log::Logger());
    ASSERT_FALSE(n) << tc.yaml;
    if (tc.want) {
      EXPECT_EQ(n.error().Message(), tc.want);
    } else {
      const bool par = std::string_view(tc.yaml).starts_with("{parallel");
      EXPECT_TRUE(
          n.error().Message().starts_with(par ? "invalid parallel section: " : "invalid load balance section: "))
          << n.error().Message();
    }
  }
}

TEST(ParseSections, TagsAreResolvedAtRunTime) {
  // Built from YAML: a parallel section of two tags, one registered and one not.
  auto step = std::make_shared<Scripted>(5, 0ms, Outcome::Respond);
  struct Plug : core::BP, core::Executable {
    Plug(std::shared_ptr<Scripted> s) : BP("par_answer", "scripted"), s_(std::move(s)) {}
    asio::awaitable<Error> Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) override {
      co_return co_await s_->Exec(ctx, qctx, next);
    }
    std::shared_ptr<Scripted> s_;
  };
  core::RegPlugin(std::make_shared<Plug>(step));
  // Parsing succeeds although par_missing does not exist. At run time that branch counts as failed
  // and par_answer wins.
  auto node = ParseExecutableNode(YAML::Load("{parallel: [par_missing, par_answer], timeout: 2}"), log::Logger());
  ASSERT_TRUE(node) << node.error().Message();
  auto qctx = testsupport::NewQueryContext();
  EXPECT_TRUE(testsupport::RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, *node)).Ok());
  EXPECT_EQ(AnsweredBy(*qctx), 5u);
}

}  // namespace
}  // namespace tarnwick::seq
