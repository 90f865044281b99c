/*
 * Runs DefaultHandler and ConcurrentLimiter on an io_context that the tests drive themselves. In
 * the handler tests a scripted Step stands in as the chain entry: a test sets its outcome, spawns
 * ServeDNS as a coroutine and pumps the loop until a counter shows the expected progress. What the
 * client would get is then read from a RecordingWriter, and the bookkeeping from counters and
 * limiter places. The limiter tests call Wait, Run, RunDone and WaitDone directly, since each
 * successful claim has to be matched by its own release.
 */
#include "server/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "core/chain.h"
#include "core/context.h"
#include "core/counters.h"
#include "dns/msg.h"
#include "support/recording_writer.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using core::ContextStatus;
using testsupport::RecordingWriter;

// A chain step whose outcome each test sets; it can also hold queries until a gate opens.
class Step : public core::Executable {
 public:
  base::Error err;
  bool respond = false;
  ContextStatus status = ContextStatus::WaitingResponse;
  core::AnsweredBy by = core::AnsweredBy::None;
  // Null lets Exec run through without suspending. The signal belongs to the test and has to
  // outlive the queries held on it.
  base::Signal* gate = nullptr;

  // Queries now inside Exec, those held at the gate included; maxRunning keeps the highest value
  // seen.
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  // Overwritten by every Exec, so it shows the latest query only. It is not atomic: tests that
  // read it run the loop on one thread.
  std::optional<base::Clock::time_point> seenDeadline;

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                    const core::NodePtr&) override {
    seenDeadline = ctx->Deadline();
    const int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads m, so the loop also ends when
    // another query has stored a higher value: with now 2 and m 1 it stores 2, with now 1 and m 2
    // it stores nothing.
    for (int m = maxRunning.load(); now > m && !maxRunning.compare_exchange_weak(m, now);) {
    }
    if (gate) co_await gate->Wait();
    --running;
    if (respond) {
      auto r = std::make_shared<dns::Msg>();
      r->SetReply(*qctx.Q());
      // at(0) throws on a query without a question, so the table row that has none leaves respond
      // false.
      r->Answer().push_back(dns::NewA(qctx.Q()->question.at(0).name, 60, {192, 0, 2, 1}));
      qctx.SetResponse(r, status, by);
    } else if (status != ContextStatus::WaitingResponse) {
      // Records a status such as Dropped with no message. For WaitingResponse the context is left
      // untouched, as by a chain that found nothing to say.
      qctx.SetResponse(nullptr, status);
    }
    // The error is returned even when a response was set above; the row "chain error beside a
    // response" depends on having both.
    co_return err;
  }
};

// Checking_disabled is set so that the tests can see whether a failure reply carries the bit over.
// The question is removed last because NewQuery needs a name to build from.
dns::MsgPtr makeQuery(std::uint16_t id = 4660, std::uint8_t opcode = dns::OpcodeQuery, bool withQuestion = true) {
  auto q = std::make_shared<dns::Msg>(dns::Msg::NewQuery(dns::Name::FromText("a.test.").value(), dns::TypeA, id));
  q->hdr.opcode = opcode;
  q->hdr.checking_disabled = true;
  if (!withQuestion) q->question.clear();
  return q;
}

class HandlerTest : public ::testing::Test {
 protected:
  // Starts ServeDNS as its own task; done is set when it returns.
  void spawn(DefaultHandler& h, dns::MsgPtr q, RecordingWriter& w, std::atomic<int>& done,
             base::CancellationPtr ctx = base::Cancellation::Background()) {
    // The task holds h, w and done by reference, so they must live until done is counted; the
    // query and the context are shared pointers copied into the closure.
    asio::co_spawn(
        ioc,
        [&h, q, &w, &done, ctx]() -> asio::awaitable<void> {
          auto meta = std::make_shared<core::RequestMeta>();
          const base::Error e = co_await h.ServeDNS(ctx, q, w, meta);
          // Holds for failing chains too: ServeDNS reports their error to the client as SERVFAIL,
          // not to its caller.
          EXPECT_FALSE(e);
          ++done;
        },
        asio::detached);
  }
  // Runs the loop until pred holds, for at most limit.
  template <typename Pred>
  bool runUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      // The loop has no work guard, so a slice that runs out of work leaves the context stopped,
      // and without restart the next run_for would return at once.
      ioc.restart();
      // Short slices let pred be checked again while a timer or a gate still holds a query.
      ioc.run_for(5ms);
    }
    // Evaluated once more, so a condition met in the last slice still counts.
    return pred();
  }
  // Waits for the task to finish before returning, because the task writes to the local w and
  // done.
  RecordingWriter serve(DefaultHandler& h, dns::MsgPtr q,
                        base::CancellationPtr ctx = base::Cancellation::Background()) {
    RecordingWriter w;
    std::atomic<int> done{0};
    spawn(h, std::move(q), w, done, std::move(ctx));
    EXPECT_TRUE(runUntil([&] { return done == 1; }));
    return w;
  }

  asio::io_context ioc;
};

// Each row sends one query through a fresh handler and checks both the reply and the change in the
// counters.
TEST_F(HandlerTest, AnswerTable) {
  struct Case {
    const char* name;
    base::Error err;
    bool respond;
    ContextStatus status;
    std::uint8_t opcode;
    bool withQuestion;
    bool ra;
    int wantSent;  // 0 or 1
    // The reply must be the handler's own SERVFAIL, whatever the step put in the context.
    bool wantServfail;
  };
  const base::Error boom = base::Error::New("boom");
  const Case cases[] = {
      {"chain error", boom, false, ContextStatus::WaitingResponse, dns::OpcodeQuery, true, false, 1, true},
      {"chain error beside a response", boom, true, ContextStatus::Responded, dns::OpcodeQuery, true, false, 1, true},
      {"server failed holding a response",
       {},
       true,
       ContextStatus::ServerFailed,
       dns::OpcodeQuery,
       true,
       false,
       1,
       true},
      {"responded", {}, true, ContextStatus::Responded, dns::OpcodeQuery, true, false, 1, false},
      {"rejected with a response", {}, true, ContextStatus::Rejected, dns::OpcodeQuery, true, false, 1, false},
      {"no response", {}, false, ContextStatus::WaitingResponse, dns::OpcodeQuery, true, false, 0, false},
      {"dropped", {}, false, ContextStatus::Dropped, dns::OpcodeQuery, true, false, 0, false},
      {"failure of a NOTIFY", boom, false, ContextStatus::WaitingResponse, dns::OpcodeNotify, true, false, 1, true},
      {"failure without question", boom, false, ContextStatus::WaitingResponse, dns::OpcodeQuery, false, false, 1,
       true},
      {"RA on a failure", boom, false, ContextStatus::WaitingResponse, dns::OpcodeQuery, true, true, 1, true},
      {"RA on a response", {}, true, ContextStatus::Responded, dns::OpcodeQuery, true, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = std::make_shared<Step>();
    step->err = c.err;
    step->respond = c.respond;
    step->status = c.status;
    // Set to Cache in every row, so an answer credited to the step can be told from a SERVFAIL
    // credited to the handler.
    step->by = core::AnsweredBy::Cache;
    DefaultHandler h;
    h.Entry = core::WrapExecutable(step);
    h.RecursionAvailable = c.ra;
    auto q = makeQuery(4660, c.opcode, c.withQuestion);
    // The totals already include earlier rows and tests, so only differences are compared.
    const auto before = core::SumCounters();
    RecordingWriter w = serve(h, q);
    ASSERT_EQ(static_cast<int>(w.sent.size()), c.wantSent);
    // Every query is counted once, by transport and by outcome.
    const auto after = core::SumCounters();
    // The meta made in spawn is left at its defaults, which the handler counts as TCP.
    EXPECT_EQ(after.queriesTCP - before.queriesTCP, 1u);
    EXPECT_EQ(after.queriesUDP, before.queriesUDP);
    EXPECT_EQ(after.answered - before.answered, static_cast<std::uint64_t>(c.wantSent));
    EXPECT_EQ(after.noAnswer - before.noAnswer, static_cast<std::uint64_t>(1 - c.wantSent));
    EXPECT_EQ(after.servfail - before.servfail, c.wantServfail ? 1u : 0u);
    // Once by type, and each answer once by rcode and by who made it: the step, or the handler
    // when it failed.
    const auto type = static_cast<std::size_t>(c.withQuestion ? core::QType::A : core::QType::Other);
    // A query without a question still has to be counted by type, under Other.
    EXPECT_EQ(after.queriesByType[type] - before.queriesByType[type], 1u);
    const auto rcode =
        static_cast<std::size_t>(c.wantServfail ? core::RcodeClass::ServFail : core::RcodeClass::NoError);
    EXPECT_EQ(after.answersByRcode[rcode] - before.answersByRcode[rcode], static_cast<std::uint64_t>(c.wantSent));
    const auto by = static_cast<std::size_t>(c.wantServfail ? core::AnsweredBy::ServFail : core::AnsweredBy::Cache);
    EXPECT_EQ(after.answersBy[by] - before.answersBy[by], static_cast<std::uint64_t>(c.wantSent));
    // Nothing was sent, so sent[0] below would be out of range.
    if (!c.wantSent) continue;
    const dns::Msg& r = w.sent[0];
    EXPECT_EQ(r.hdr.recursion_available, c.ra);
    if (!c.wantServfail) {
      EXPECT_EQ(r.hdr.rcode, dns::RcodeSuccess);
      EXPECT_EQ(r.Answer().size(), 1u);
      continue;
    }
    EXPECT_EQ(r.hdr.id, 4660);
    EXPECT_TRUE(r.hdr.response);
    EXPECT_EQ(r.hdr.rcode, dns::RcodeServerFailure);
    EXPECT_EQ(r.hdr.opcode, c.opcode);
    // Only a QUERY gets its RD and CD bits back. The NOTIFY row expects both clear although
    // makeQuery set CD.
    const bool isQuery = c.opcode == dns::OpcodeQuery;
    EXPECT_EQ(r.hdr.recursion_desired, isQuery);
    EXPECT_EQ(r.hdr.checking_disabled, isQuery);
    EXPECT_EQ(r.question, q->question);
    // In two rows the step had already set a response with one A record; none of it may leak into
    // the failure.
    EXPECT_TRUE(r.Answer().empty());
    EXPECT_TRUE(r.Ns().empty());
    EXPECT_TRUE(r.Extra().empty());
  }
}

TEST_F(HandlerTest, NoEntryAnswersNothing) {
  DefaultHandler h;
  EXPECT_TRUE(serve(h, makeQuery()).sent.empty());
}

TEST_F(HandlerTest, DeadlineEarlierOneKeptElseQueryTimeout) {
  auto step = std::make_shared<Step>();
  DefaultHandler h;
  h.Entry = core::WrapExecutable(step);

  auto given = base::Cancellation::WithTimeout(ioc.get_executor(), base::Cancellation::Background(), 1s);
  serve(h, makeQuery(), given);
  ASSERT_TRUE(step->seenDeadline);
  EXPECT_EQ(*step->seenDeadline, *given->Deadline());
  given->Cancel();

  const auto before = base::Clock::now();
  serve(h, makeQuery());
  ASSERT_TRUE(step->seenDeadline);
  // The deadline is computed between before and the check, so it lies within 5 s of both. A value
  // left over from the first serve, 1 s after an earlier moment, would fail here.
  EXPECT_GE(*step->seenDeadline, before + 5s);
  EXPECT_LE(*step->seenDeadline, base::Clock::now() + 5s);

  // A later deadline of the caller's is replaced by the query timeout.
  h.QueryTimeout = 2s;
  auto far = base::Cancellation::WithTimeout(ioc.get_executor(), base::Cancellation::Background(), 60s);
  serve(h, makeQuery(), far);
  ASSERT_TRUE(step->seenDeadline);
  // Neither the caller's 60 s nor the 5 s kept from the previous serve would fit under this bound.
  EXPECT_LE(*step->seenDeadline, base::Clock::now() + 2s);
  far->Cancel();
}

// A running query keeps its waiting place until it ends, so the sixteen places of limit 2 cover
// running and queued queries together: 2 + 14 admitted, the next one refused.
TEST_F(HandlerTest, LimitRunsTwoAdmitsSixteenDropsTheRest) {
  base::Signal gate;
  auto step = std::make_shared<Step>();
  step->respond = true;
  step->status = ContextStatus::Responded;
  step->gate = &gate;
  DefaultHandler h;
  h.Entry = core::WrapExecutable(step);
  h.ConcurrentLimit = 2;

  constexpr int kQueries = 17;
  // Sized up front because the tasks keep references to the elements; growing the vector would
  // move them.
  std::vector<RecordingWriter> ws(kQueries);
  std::atomic<int> done{0};
  for (int i = 0; i < kQueries; ++i) spawn(h, makeQuery(static_cast<std::uint16_t>(i)), ws[i], done);

  // Two run, fourteen wait, and the seventeenth has been turned away without an answer.
  ASSERT_TRUE(runUntil([&] { return step->running == 2 && done == 1; }));
  ASSERT_NE(h.Limiter(), nullptr);
  EXPECT_EQ(h.Limiter()->AvailableRunning(), 0);
  EXPECT_EQ(h.Limiter()->AvailableWaiting(), 0);
  EXPECT_TRUE(ws[kQueries - 1].sent.empty());

  // The signal has to stay open once fired, since fourteen queries reach the gate only after this.
  gate.Fire();
  ASSERT_TRUE(runUntil([&] { return done == kQueries; }));
  int answered = 0;
  for (auto& w : ws) answered += static_cast<int>(w.sent.size());
  EXPECT_EQ(answered, 16);
  EXPECT_EQ(step->maxRunning, 2);
  EXPECT_EQ(h.Limiter()->AvailableRunning(), 2);
  EXPECT_EQ(h.Limiter()->AvailableWaiting(), 16);
}

TEST_F(HandlerTest, WaiterWhoseDeadlinePassesIsDropped) {
  base::Signal gate;
  auto step = std::make_shared<Step>();
  step->respond = true;
  step->status = ContextStatus::Responded;
  step->gate = &gate;  // the running query ignores its deadline and holds the only slot
  DefaultHandler h;
  h.Entry = core::WrapExecutable(step);
  h.ConcurrentLimit = 1;
  h.QueryTimeout = 200ms;

  RecordingWriter first, second;
  std::atomic<int> done{0};
  spawn(h, makeQuery(1), first, done);
  spawn(h, makeQuery(2), second, done);
  // The one finished is the second query: it gives up in the queue after 200 ms while the first is
  // still held at the gate.
  ASSERT_TRUE(runUntil([&] { return done == 1; }));
  EXPECT_TRUE(second.sent.empty());
  EXPECT_EQ(step->running, 1);
  // Limit 1 gives eight places; the first query still holds one and the second has returned its
  // own.
  EXPECT_EQ(h.Limiter()->AvailableWaiting(), 7);

  gate.Fire();
  ASSERT_TRUE(runUntil([&] { return done == 2; }));
  // The first is answered although its own 200 ms are over as well: the deadline drops waiters,
  // not a query whose step goes on to respond.
  EXPECT_EQ(first.sent.size(), 1u);
  EXPECT_EQ(h.Limiter()->AvailableRunning(), 1);
  EXPECT_EQ(h.Limiter()->AvailableWaiting(), 8);
}

TEST(ConcurrentLimiter, Counts) {
  asio::io_context ioc;
  auto l = NewConcurrentLimiter(ioc.get_executor(), 1, 2);
  EXPECT_EQ(l->MaxRunning(), 1);
  EXPECT_EQ(l->MaxWaiting(), 2);
  EXPECT_TRUE(l->Wait());
  EXPECT_TRUE(l->Wait());
  // A refused Wait takes no place, so no WaitDone is owed for it.
  EXPECT_FALSE(l->Wait());
  EXPECT_EQ(l->AvailableWaiting(), 0);

  bool ran = false;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { ran = co_await l->Run(base::Cancellation::Background()); }, asio::detached);
  ioc.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(l->AvailableRunning(), 0);

  // A second put waits for room; a context that ends first leaves the queue as it was.
  auto ctx = base::Cancellation::Background();
  std::optional<bool> second;
  // The run above returned for lack of work and left the context stopped.
  ioc.restart();
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { second = co_await l->Run(ctx); }, asio::detached);
  ioc.poll();
  // Empty means Run has not returned yet, which a plain bool could not tell from a refusal.
  EXPECT_FALSE(second);
  ctx->Cancel();
  ioc.run();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The first Run still holds the only place; the cancelled one neither took nor freed one.
  EXPECT_EQ(l->AvailableRunning(), 0);

  l->RunDone();
  EXPECT_EQ(l->AvailableRunning(), 1);
  l->WaitDone();
  l->WaitDone();
  EXPECT_EQ(l->AvailableWaiting(), 2);
}

TEST(ConcurrentLimiter, PlacesGoToWaitersInTurnSkippingThoseThatGaveUp) {
  asio::io_context ioc;
  auto l = NewConcurrentLimiter(ioc.get_executor(), 1, 8);
  std::vector<int> order;
  // Records the id when its Run gets a place but never gives the place back, so the test decides
  // with RunDone when it moves on.
  auto run = [&](int id, base::CancellationPtr ctx) {
    asio::co_spawn(
        ioc,
        [&, id, ctx]() -> asio::awaitable<void> {
          if (co_await l->Run(ctx)) order.push_back(id);
        },
        asio::detached);
  };
  auto bg = base::Cancellation::Background();
  // Has to be an object separate from bg, or cancelling it would end waiters 2 and 4 too.
  auto gaveUp = base::Cancellation::Background();
  run(1, bg);
  run(2, bg);
  run(3, gaveUp);
  run(4, bg);
  ioc.poll();
  EXPECT_EQ(order, std::vector<int>{1});
  gaveUp->Cancel();
  ioc.poll();
  l->RunDone();
  ioc.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  l->RunDone();  // 3 gave up: 4 is next
  ioc.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  // Waiter 4 holds the place: one handed over goes straight to the next waiter and is not counted
  // as free.
  EXPECT_EQ(l->AvailableRunning(), 0);
  l->RunDone();
  EXPECT_EQ(l->AvailableRunning(), 1);
}

TEST(ConcurrentLimiter, NoPlaceIsLostWhenWaitersGiveUpAsPlacesAreHandedOver) {
  // Four threads, two places, runs whose contexts end after 0 to 2 ms while places are handed on.
  // Every run ends, at most two ever run at once, and every place is free at the end.
  asio::io_context ioc;
  auto l = NewConcurrentLimiter(ioc.get_executor(), 2, 1 << 20);
  std::atomic<int> done{0}, ran{0}, inside{0}, most{0};
  constexpr int kRuns = 2000;
  for (int i = 0; i < kRuns; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          // Contexts end after 0, 1000 or 2000 µs and places are held for 0 to 400 µs, which mixes
          // timeouts with handovers: run 7 gets 7 % 3 * 1000 = 1000 µs to wait and holds its place
          // for 7 % 5 * 100 = 200 µs.
          auto ctx = base::Cancellation::WithTimeout(ex, base::Cancellation::Background(),
                                                     std::chrono::microseconds(i % 3 * 1000));
          if (co_await l->Run(ctx)) {
            const int now = ++inside;
            for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
            }
            ++ran;
            asio::steady_timer t(ex, std::chrono::microseconds(i % 5 * 100));
            co_await t.async_wait(asio::use_awaitable);
            // Must come before RunDone: otherwise the next run could enter first and most would
            // read 3 with only two places in use.
            --inside;
            l->RunDone();
          }
          ctx->Cancel();
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  // The threads return as soon as no work is left; the 30 s bound turns a run that never ends into
  // a failed count instead of a hang.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run_for(30s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kRuns);
  // Without this, a limiter that refused every run would pass the other checks.
  EXPECT_GT(ran, 0);
  EXPECT_LE(most, 2);
  EXPECT_EQ(l->AvailableRunning(), 2);
}

// The number of waiting places may not be below the number of running ones: (2, 1) and (1, 0) are
// fatal, (1, 1) is accepted. Releasing a place that was never claimed is fatal too.
TEST(ConcurrentLimiterDeathTest, MisuseIsFatal) {
  // This style runs the test binary anew for each death statement instead of only forking, which
  // matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  asio::io_context ioc;
  EXPECT_DEATH(NewConcurrentLimiter(ioc.get_executor(), 2, 1), "invalid args");
  EXPECT_DEATH(NewConcurrentLimiter(ioc.get_executor(), 1, 0), "invalid args");
  auto l = NewConcurrentLimiter(ioc.get_executor(), 1, 1);
  // Each statement dies in a child process, so l is still unused here when the next one runs.
  EXPECT_DEATH(l->WaitDone(), "maxWaiting underflow");
  EXPECT_DEATH(l->RunDone(), "bucket overflow");
}

}  // namespace
}  // namespace tarnwick::server
