/*
 * Tests the node that runs a primary and a secondary branch and settles on one answer. Scripted
 * branches wait a set delay and then respond, fail or come back empty, and the TTL of the answer
 * tells which branch made it. Cfg fills in the settings, Build turns them into a chain node, and
 * RunNode runs that on a fresh query context and returns the error, the context and the time
 * taken. The status tracker, which can judge the primary unhealthy, and the parser also have tests
 * of their own.
 */
#include "seq/fallback.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "support/chain.h"
#include "support/log_capture.h"
#include "unit/seq/race_util.h"

namespace tarnwick::seq {
namespace {

using base::Cancellation;
using racetest::AnsweredBy;
using racetest::Outcome;
using racetest::Record;
using racetest::Scripted;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id comes back as the TTL of the branch's answer and in its error text, so by convention 1 is
// the primary and 2 the secondary.
std::shared_ptr<Scripted> Sc(std::uint32_t id, std::chrono::milliseconds d, Outcome o) {
  return std::make_shared<Scripted>(id, d, o);
}

// A step that throws, as a programming error would.
class Throwing : public core::Executable {
 public:
  asio::awaitable<base::Error> Exec(const base::CancellationPtr&, core::Context&, const core::NodePtr&) override {
    throw std::runtime_error("step threw");
    // Not reached, but it makes this function a coroutine, so the exception comes out when the
    // task is awaited and not from the call to Exec.
    co_return base::Error{};
  }
};

struct Ran {
  Error err;
  std::unique_ptr<Context> qctx;
  Clock::duration elapsed;
};

Ran RunNode(const NodePtr& node, const CancellationPtr& ctx = Cancellation::Background()) {
  Ran r;
  r.qctx = testsupport::NewQueryContext();
  const auto t0 = Clock::now();
  r.err = testsupport::RunSync(core::ExecChainNode(ctx, *r.qctx, node));
  // RunSync returns only when the losing branch has ended too, so an upper bound on elapsed also
  // shows that the loser was cut short and not waited out.
  r.elapsed = Clock::now() - t0;
  return r;
}

// The config is taken by value because the parser may change it, for example by lowering
// Threshold. A parse error is recorded as a test failure and gives a null node.
NodePtr Build(FallbackConfig cfg) {
  auto n = ParseFallbackNode(cfg, log::L().Named("fb"));
  EXPECT_TRUE(n) << n.error().Message();
  return n ? core::WrapExecutable(*n) : nullptr;
}

// fastFallback is the window in milliseconds that the primary has to itself; 0 means the primary
// runs alone unless a tracker finds it unhealthy. The default statLength of 0 means no tracker.
FallbackConfig Cfg(ExecutablePtr p, ExecutablePtr s, int fastFallback, bool standby = false, int statLength = 0,
                   int threshold = 0) {
  FallbackConfig c;
  c.Primary = std::move(p);
  c.Secondary = std::move(s);
  c.FastFallback = fastFallback;
  c.AlwaysStandby = standby;
  c.StatLength = statLength;
  c.Threshold = threshold;
  return c;
}

TEST(FallbackNode, Modes) {
  struct Case {
    const char* what;
    int fastFallback;
    bool standby;
    std::chrono::milliseconds pDelay;
    Outcome p;
    std::chrono::milliseconds sDelay;
    Outcome s;
    std::uint32_t winner;               // TTL of the answer, 0 for none
    const char* err;                    // expected error text, "" for none
    int secondaryStarted;               // -1: don't care
    std::chrono::milliseconds atLeast;  // the answer is not taken before this
  };
  // In the standby row with a 20 ms secondary, its answer is ready early but held to 50 ms in case
  // the primary still makes it. In the last row the window ends at 50 ms, the secondary starts and
  // fails, and the race goes on waiting for the primary, so the answer cannot come before 80 ms.
  const Case cases[] = {
      {"primary only: error is final", 0, false, 0ms, Outcome::Fail, 0ms, Outcome::Respond, 0, "1 failed", 0, 0ms},
      {"primary only: empty answer is final", 0, false, 0ms, Outcome::Empty, 0ms, Outcome::Respond, 0, "", 0, 0ms},
      {"primary only: answer", 0, false, 0ms, Outcome::Respond, 0ms, Outcome::Respond, 1, "", 0, 0ms},
      {"fast: primary in time, secondary never started", 50, false, 10ms, Outcome::Respond, 0ms, Outcome::Respond, 1,
       "", 0, 0ms},
      {"fast standby: primary in time beats an earlier secondary", 50, true, 10ms, Outcome::Respond, 0ms,
       Outcome::Respond, 1, "", 1, 0ms},
      {"fast: primary silent, secondary admitted at the window", 50, false, 2000ms, Outcome::Respond, 0ms,
       Outcome::Respond, 2, "", 1, 50ms},
      {"fast standby: secondary held back to the window", 50, true, 2000ms, Outcome::Respond, 20ms, Outcome::Respond, 2,
       "", 1, 50ms},
      {"fast: both fail", 50, false, 0ms, Outcome::Fail, 0ms, Outcome::Fail, 0, "no response", 1, 0ms},
      {"fast standby: both empty", 50, true, 0ms, Outcome::Empty, 0ms, Outcome::Empty, 0, "no response", 1, 0ms},
      {"fast: late primary still wins over a failed secondary", 50, false, 80ms, Outcome::Respond, 0ms, Outcome::Fail,
       1, "", 1, 80ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto p = Sc(1, tc.pDelay, tc.p);
    auto s = Sc(2, tc.sDelay, tc.s);
    auto r = RunNode(Build(Cfg(p, s, tc.fastFallback, tc.standby)));
    EXPECT_EQ(r.err.Message(), tc.err);
    EXPECT_EQ(AnsweredBy(*r.qctx), tc.winner);
    // This tells standby from plain fallback: when the primary answers at 10 ms, a standby
    // secondary has been started once and a plain one not at all.
    if (tc.secondaryStarted >= 0) {
      EXPECT_EQ(s->Rec()->started, tc.secondaryStarted);
    }
    EXPECT_GE(r.elapsed, tc.atLeast);
    if (tc.winner) {
      EXPECT_EQ(r.qctx->Status(), core::ContextStatus::Responded);
    }
    // When a race finds no answer, the node gives its own error and marks the context as failed. A
    // primary running alone returns its branch's error instead, as in the first row.
    if (std::string_view(tc.err) == "no response") {
      EXPECT_TRUE(r.err.Is(base::ErrNoResponse()));
      EXPECT_EQ(r.qctx->Status(), core::ContextStatus::ServerFailed);
      EXPECT_EQ(r.qctx->R(), nullptr);
    }
  }
}

TEST(FallbackNode, FailedPrimaryReleasesSecondaryAtOnce) {
  // A window far longer than the run may take: reaching the answer early shows the release.
  for (bool standby : {false, true}) {
    SCOPED_TRACE(standby);
    // Without standby the failure starts the secondary; with standby the secondary is already
    // running and its answer is let through. Both must answer soon after 5 ms and not wait for the
    // 3000 ms window.
    auto r = RunNode(Build(Cfg(Sc(1, 0ms, Outcome::Fail), Sc(2, 5ms, Outcome::Respond), 3000, standby)));
    EXPECT_TRUE(r.err.Ok()) << r.err.Message();
    EXPECT_EQ(AnsweredBy(*r.qctx), 2u);
    EXPECT_LT(r.elapsed, 1500ms);
    // An empty primary answer counts as failed too.
    auto e = RunNode(Build(Cfg(Sc(1, 0ms, Outcome::Empty), Sc(2, 5ms, Outcome::Respond), 3000, standby)));
    EXPECT_EQ(AnsweredBy(*e.qctx), 2u);
    EXPECT_LT(e.elapsed, 1500ms);
  }
}

// Nothing awaits a branch's task: a throw becomes that branch's error. A primary that throws
// releases the secondary at once, as a failed one does.
TEST(FallbackNode, ThrowingBranchCountsAsFailed) {
  // Created before the run, so that it captures the lines the run writes.
  testsupport::LogLines logs;
  auto r = RunNode(Build(Cfg(std::make_shared<Throwing>(), Sc(2, 5ms, Outcome::Respond), 3000)));
  EXPECT_TRUE(r.err.Ok()) << r.err.Message();
  EXPECT_EQ(AnsweredBy(*r.qctx), 2u);
  EXPECT_LT(r.elapsed, 1500ms);
  // The exception's text has to reach the log under the primary's number, since the caller sees
  // only the secondary's success.
  EXPECT_EQ(logs.With({"\tfb\t", "sequence failed", "\"sequence\": 1", "step threw"}).size(), 1u);

  // With both branches throwing, the race must still end, and the caller gets the common
  // no-response error in place of either exception.
  auto both = RunNode(Build(Cfg(std::make_shared<Throwing>(), std::make_shared<Throwing>(), 50)));
  EXPECT_TRUE(both.err.Is(base::ErrNoResponse())) << both.err.Message();
}

TEST(FallbackNode, PrimaryOnlyRunsOnTheQueryContextAndContinues) {
  auto trace = testsupport::NewTrace();
  auto p = Sc(1, 0ms, Outcome::Respond);
  auto node = Build(Cfg(p, Sc(2, 0ms, Outcome::Respond), 0));
  // The linked step writes to the trace when it runs, which shows whether the chain went on past
  // the node.
  node->LinkNext(core::WrapExecutable(std::make_shared<testsupport::TraceStep>("after", trace)));
  auto r = RunNode(node);
  EXPECT_TRUE(r.err.Ok());
  // Running alone, the primary works on the query's own context and not on a copy, so the
  // addresses must be equal.
  EXPECT_EQ(p->Rec()->lastCtx.load(), r.qctx.get());
  EXPECT_EQ(*trace, std::vector<std::string>{"after"});

  // A race that found an answer goes on; one that found none stops the chain.
  trace->clear();
  auto failing = Build(Cfg(Sc(1, 0ms, Outcome::Fail), Sc(2, 0ms, Outcome::Respond), 50));
  failing->LinkNext(core::WrapExecutable(std::make_shared<testsupport::TraceStep>("after", trace)));
  EXPECT_TRUE(RunNode(failing).err.Ok());
  EXPECT_EQ(*trace, std::vector<std::string>{"after"});
  auto bothFail = Build(Cfg(Sc(1, 0ms, Outcome::Fail), Sc(2, 0ms, Outcome::Fail), 50));
  // The successful race above left an entry, and the check below needs a trace that starts out
  // empty.
  trace->clear();
  bothFail->LinkNext(core::WrapExecutable(std::make_shared<testsupport::TraceStep>("after", trace)));
  EXPECT_TRUE(RunNode(bothFail).err.Is(base::ErrNoResponse()));
  EXPECT_TRUE(trace->empty());
}

TEST(FallbackNode, LogsEachBranchOutcome) {
  testsupport::LogLines logs;
  RunNode(Build(Cfg(Sc(1, 0ms, Outcome::Fail), Sc(2, 0ms, Outcome::Fail), 50)));
  auto warns = logs.With({"\tfb\t", "sequence failed", "\"error\""});
  // Two failed branches give exactly two warnings; the next two checks make sure that they carry
  // different sequence numbers.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(logs.With({"\tfb\t", "sequence failed", "\"sequence\": 1"}).size(), 1u);
  EXPECT_EQ(logs.With({"\tfb\t", "sequence failed", "\"sequence\": 2"}).size(), 1u);

  // An empty result and a real answer each have a message of their own. The empty primary releases
  // the secondary, so the response is logged for sequence 2.
  RunNode(Build(Cfg(Sc(1, 0ms, Outcome::Empty), Sc(2, 0ms, Outcome::Respond), 50)));
  EXPECT_EQ(logs.With({"sequence returned with an empty response", "\"sequence\": 1"}).size(), 1u);
  EXPECT_EQ(logs.With({"sequence returned a response", "\"sequence\": 2", "a.test. IN A"}).size(), 1u);
}

TEST(FallbackNode, LoserIsCancelled) {
  // Standby secondary still running when the primary wins.
  auto s = Sc(2, 2000ms, Outcome::Respond);
  // The primary answers at 5 ms while the secondary still has about two seconds to go, so the
  // count of one cancellation comes from the race ending it.
  auto r = RunNode(Build(Cfg(Sc(1, 5ms, Outcome::Respond), s, 50, true)));
  EXPECT_EQ(AnsweredBy(*r.qctx), 1u);
  EXPECT_EQ(s->Rec()->cancelled, 1);  // RunSync ran every task to its end
  EXPECT_LT(r.elapsed, 1500ms);

  // The query's own end stops the wait and both branches; the Context stays as it was.
  auto p = Sc(1, 2000ms, Outcome::Respond);
  auto s2 = Sc(2, 2000ms, Outcome::Respond);
  auto node = Build(Cfg(p, s2, 50, true));
  auto qctx = testsupport::NewQueryContext();
  // The deadline needs an executor, so the context is made inside a coroutine. The closure holds
  // only references and is a temporary, but it lives to the end of this statement, by which time
  // RunSync has finished.
  Error err = testsupport::RunSync([&]() -> asio::awaitable<Error> {
    auto ex = co_await asio::this_coro::executor;
    // 30 ms is shorter than both the 50 ms window and the 2000 ms delays, so neither branch has
    // answered. Standby means both are already running, and both must see the cancellation.
    auto ctx = Cancellation::WithTimeout(ex, Cancellation::Background(), 30ms);
    co_return co_await core::ExecChainNode(ctx, *qctx, node);
  }());
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_EQ(qctx->R(), nullptr);
  EXPECT_EQ(qctx->Status(), core::ContextStatus::WaitingResponse);
  EXPECT_EQ(p->Rec()->cancelled, 1);
  EXPECT_EQ(s2->Rec()->cancelled, 1);
}

TEST(FallbackNode, PooledTimerCarriesNothingOver) {
  // Many races end while the secondary still waits on its timer; the timers go back to the pool
  // and are taken again. A later race must still hold the secondary back for its full window.
  asio::io_context io;
  // The secondary answers at once and waits on its timer; the primary wins 2 ms later.
  auto quick = Build(Cfg(Sc(1, 2ms, Outcome::Respond), Sc(2, 0ms, Outcome::Respond), 30, true));
  // With the primary silent for 2000 ms, only the 40 ms window can let the secondary's instant
  // answer through. An expiry left over from a quick race would let it through sooner, and the
  // measured time would fall below 40 ms.
  auto held = Build(Cfg(Sc(1, 2000ms, Outcome::Respond), Sc(2, 0ms, Outcome::Respond), 40, true));
  // Named, so that the closure outlives the coroutine that uses its captures.
  auto body = [&]() -> asio::awaitable<std::vector<Clock::duration>> {
    std::vector<Clock::duration> heldFor;
    for (int round = 0; round < 5; ++round) {
      // These races run on the same io_context as the timed one, because timers are pooled per
      // context and a separate one would never meet a reused timer.
      for (int i = 0; i < 50; ++i) {
        auto q = testsupport::NewQueryContext();
        co_await core::ExecChainNode(Cancellation::Background(), *q, quick);
        EXPECT_EQ(AnsweredBy(*q), 1u);
      }
      auto q = testsupport::NewQueryContext();
      const auto t0 = Clock::now();
      co_await core::ExecChainNode(Cancellation::Background(), *q, held);
      heldFor.push_back(Clock::now() - t0);
      EXPECT_EQ(AnsweredBy(*q), 2u);
    }
    co_return heldFor;
  };
  for (auto d : testsupport::RunSync(io, body())) EXPECT_GE(d, 40ms);
}

TEST(FallbackNode, ConcurrentRacesOnSeveralThreads) {
  // Bounded mixed load over four threads, for the sanitizer builds: every race ends, whoever wins.
  asio::io_context io;
  // Keeps io.run from returning on the threads before the first race has been posted.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // All races share these four nodes, so the tracker of the last one is updated from several
  // threads at once. Between them they cover a standby race, a failed primary, no answer at all
  // and a tracker that is never good.
  std::vector<NodePtr> nodes = {
      Build(Cfg(Sc(1, 1ms, Outcome::Respond), Sc(2, 0ms, Outcome::Respond), 2, true)),
      Build(Cfg(Sc(1, 0ms, Outcome::Fail), Sc(2, 1ms, Outcome::Respond), 2, false)),
      Build(Cfg(Sc(1, 3ms, Outcome::Empty), Sc(2, 1ms, Outcome::Fail), 1, true)),
      Build(Cfg(Sc(1, 1ms, Outcome::Respond), Sc(2, 1ms, Outcome::Respond), 0, false, 3, 0)),
  };
  std::atomic<int> done{0}, answered{0};
  constexpr int kRaces = 400;
  // The coroutines reach the captured variables through this closure, so it must outlive them; it
  // does, since the threads are joined before it goes out of scope. The index is a parameter and
  // lives in each coroutine's own frame.
  auto race = [&](int i) -> asio::awaitable<void> {
    auto q = testsupport::NewQueryContext();
    auto ex = co_await asio::this_coro::executor;
    // Deadlines run from 0 to 6 ms, so some races may be cut off early and others finish. As 7 and
    // the 4 nodes share no factor, every node meets every deadline within 28 races.
    auto ctx = Cancellation::WithTimeout(ex, Cancellation::Background(), std::chrono::milliseconds(i % 7));
    co_await core::ExecChainNode(ctx, *q, nodes[i % nodes.size()]);
    if (q->R()) ++answered;
    ctx->Cancel();
    ++done;
  };
  for (int i = 0; i < kRaces; ++i) asio::co_spawn(io, race(i), asio::detached);
  // From here run returns once no work is left, so the joins below finish only if every race and
  // its branches have ended.
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kRaces);
  // How many races beat their deadline depends on the machine, so only a count above zero is
  // required.
  EXPECT_GT(answered, 0);
}

TEST(StatusTracker, Ring) {
  // Threshold 2 over a ring of 3, where 1 records a failure: the tracker is good while fewer than
  // two slots hold one. Slots start at 0, so a new tracker is good.
  statusTracker t(2, 3);
  EXPECT_TRUE(t.good());
  t.update(1);
  EXPECT_TRUE(t.good());
  t.update(1);
  EXPECT_FALSE(t.good());  // [1 1 0]
  t.update(0);
  EXPECT_FALSE(t.good());  // [1 1 0], the third slot overwritten with a success
  t.update(0);
  EXPECT_TRUE(t.good());  // [0 1 0]: the oldest failure left the ring
  // No count of failures is below a threshold of 0, so the tracker is not good even before its
  // first update.
  statusTracker never(0, 3);
  EXPECT_FALSE(never.good());
}

TEST(FallbackNode, TrackerDecidesTheMode) {
  testsupport::LogLines logs;
  {
    // Threshold above the length is lowered to it; unhealthy only after 5 failures in the last 5.
    auto cfg = Cfg(Sc(1, 0ms, Outcome::Fail), Sc(2, 0ms, Outcome::Respond), 0, false, 5, 10);
    // The parser is called directly and not through Build, which works on its own copy and would
    // hide the change made to cfg.
    auto n = ParseFallbackNode(cfg, log::L().Named("fbt"));
    ASSERT_TRUE(n);
    EXPECT_EQ(cfg.Threshold, 5);
    auto node = core::WrapExecutable(*n);
    // Each run is judged by the results before it. The fifth still sees only four failures and
    // uses the primary alone; it adds the fifth failure, so the sixth run finds the ring full and
    // starts both branches.
    for (int i = 0; i < 5; ++i) {
      auto r = RunNode(node);
      EXPECT_EQ(r.err.Message(), "1 failed") << i;
    }
    EXPECT_TRUE(logs.With({"primary is not good"}).empty());
    auto r = RunNode(node);
    EXPECT_TRUE(r.err.Ok());
    EXPECT_EQ(AnsweredBy(*r.qctx), 2u);
    EXPECT_EQ(logs.With({"\tfbt\t", "primary is not good", "a.test. IN A"}).size(), 1u);
  }
  {
    // No tracker: never judged.
    auto node = Build(Cfg(Sc(1, 0ms, Outcome::Fail), Sc(2, 0ms, Outcome::Respond), 0));
    for (int i = 0; i < 3; ++i) RunNode(node);
    EXPECT_TRUE(logs.With({"\tfb\t", "primary is not good"}).empty());
  }
  {
    // Threshold 0: the primary is never good, so both branches run at once every time.
    auto s = Sc(2, 20ms, Outcome::Respond);
    auto node = Build(Cfg(Sc(1, 1ms, Outcome::Respond), s, 1000, false, 3, 0));
    // The primary answers at 1 ms, far inside the 1000 ms window, so a healthy one would keep the
    // secondary from starting. Three starts in three runs show that the tracker's verdict
    // overrides the window, though the primary still wins against a 20 ms secondary.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AnsweredBy(*RunNode(node).qctx), 1u);
    EXPECT_EQ(s->Rec()->started, 3);
  }
}

TEST(ParseFallbackNode, Errors) {
  struct Case {
    Desc d;
    const char* want;
  };
  // A null value counts as empty, and the primary is checked first when both are. In a list the
  // bad item is named by its index from zero, so {x: 1} in second place is reported as #1.
  const Case cases[] = {
      {YAML::Load("{secondary: [a]}"), "invalid fallback section: primary is empty"},
      {YAML::Load("{primary: a}"), "invalid fallback section: secondary is empty"},
      {YAML::Load("{primary: ~, secondary: ~}"), "invalid fallback section: primary is empty"},
      {YAML::Load("{primary: {x: 1}, secondary: a}"),
       "invalid fallback section: invalid primary sequence: unknown section"},
      {YAML::Load("{primary: a, secondary: [b, {x: 1}]}"),
       "invalid fallback section: invalid secondary sequence: invalid cmd at #1: unknown section"},
  };
  for (const auto& tc : cases) {
    auto n = ParseExecutableNode(tc.d, log::Logger());
    ASSERT_FALSE(n) << tc.want;
    EXPECT_EQ(n.error().Message(), tc.want);
  }
  // The text after the prefix describes the failed conversion of a word to a number, and only the
  // prefix is fixed here.
  auto bad = ParseExecutableNode(YAML::Load("{primary: a, secondary: b, fast_fallback: soon}"), log::Logger());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid fallback section: ")) << bad.error().Message();
}

TEST(ParseFallbackNode, FromYAML) {
  auto p = std::make_shared<Scripted>(1, 0ms, Outcome::Fail);
  auto s = std::make_shared<Scripted>(2, 0ms, Outcome::Respond);
  // The settings as YAML gives them; ready steps then stand in for the tags.
  FallbackConfig cfg;
  // The decoding is lenient about types: the number 1 is accepted for the boolean always_standby.
  ASSERT_TRUE(core::WeakDecode(YAML::Load("{primary: x, secondary: y, fast_fallback: 30, always_standby: 1, "
                                          "stat_length: 2, threshold: 1}"),
                               cfg)
                  .Ok());
  EXPECT_EQ(cfg.FastFallback, 30);
  EXPECT_TRUE(cfg.AlwaysStandby);
  EXPECT_EQ(cfg.StatLength, 2);
  EXPECT_EQ(cfg.Threshold, 1);
  cfg.Primary = ExecutablePtr(p);
  cfg.Secondary = ExecutablePtr(s);
  auto n = ParseFallbackNode(cfg, log::Logger());
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->FastFallbackDuration(), 30ms);
  // A stat_length above zero is what makes the node keep a tracker.
  ASSERT_TRUE((*n)->Tracker());
  // The new tracker holds no failures, which is below the threshold of 1, so this run starts with
  // a healthy primary. That fails at once and releases the standby secondary's answer.
  auto r = RunNode(core::WrapExecutable(*n));
  EXPECT_EQ(AnsweredBy(*r.qctx), 2u);
}

}  // namespace
}  // namespace tarnwick::seq
