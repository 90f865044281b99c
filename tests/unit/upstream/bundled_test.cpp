/*
 * Checks how a group of upstreams picks one answer when its members reply at different times, with
 * different rcodes and with different trust. Scripted members wait for a set delay and then
 * answer, fail or throw, so the delays fix the order in which results reach the group. The tests
 * look at the returned message or error, at the log lines written under a per-test logger name,
 * and at which query object the members were handed. A group of one and an empty group have rules
 * of their own and are tested apart.
 */
#include "upstream/bundled.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "support/io_threads.h"
#include "support/log_capture.h"
#include "support/query.h"

namespace tarnwick::upstream::bundled {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::LogCapture;

// Must be negative, so that it can't collide with a real rcode, and must differ from kFail, which
// makes the exchange return an error instead of throwing.
constexpr int kThrowRcode = -2;

// An in-process member of a group: answers with an rcode (or fails) after a delay.
class fakeUpstream : public Member {
 public:
  fakeUpstream(std::string addr, bool trusted, int delayMs, int rcode)
      : addr_(std::move(addr)), trusted_(trusted), delay_(delayMs), rcode_(rcode) {}

  const std::string& Address() const override { return addr_; }
  bool Trusted() const override { return trusted_; }
  // The cancellation is left unnamed and ignored: a member sleeps its full delay even after the
  // group has returned. Tests rely on this to see a slow member outlive the call, and to show that
  // a timeout is noticed by the group itself.
  asio::awaitable<base::Result<dns::MsgPtr>> Exchange(const base::CancellationPtr&, const dns::Msg& q) override {
    {
      // Exchange runs on an io thread while the test thread may call Seen(). The inner block
      // releases the lock before the co_await below, so it isn't held while the coroutine is
      // suspended.
      std::lock_guard lk(mu_);
      seen_ = &q;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    co_await t.async_wait(asio::use_awaitable);
    // Set before the outcome is chosen, so Finished() means that the delay has passed, not that
    // the exchange succeeded.
    finished_ = true;
    // Has to come before the general test for negative values, which would otherwise turn -2 into
    // an ordinary returned error.
    if (rcode_ == kThrowRcode) throw std::runtime_error(addr_ + " threw");
    if (rcode_ < 0) co_return base::Fail(base::Errorf("{} is down", addr_));
    auto r = std::make_shared<dns::Msg>();
    r->SetRcode(q, static_cast<std::uint8_t>(rcode_));
    co_return r;
  }
  // The pointer serves for comparing identity. The tests don't read through it, as the query it
  // points to may be gone once the exchange is over.
  const dns::Msg* Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool Finished() const { return finished_; }

 private:
  std::string addr_;
  bool trusted_;
  std::chrono::milliseconds delay_;
  int rcode_;  // < 0: the exchange fails (kThrowRcode: by throwing)
  std::mutex mu_;
  const dns::Msg* seen_ = nullptr;
  std::atomic<bool> finished_{false};
};

constexpr int kFail = -1;

// From here on this name hides the base class Member inside the unnamed namespace. fakeUpstream
// derives from that base, so it has to stay above this struct.
struct Member {
  const char* addr;
  bool trusted;
  int delayMs;
  int rcode;
};

struct Case {
  const char* name;
  std::vector<Member> members;
  int wantRcode;            // kFail: the call fails with "no response"
  const char* wantFrom;     // the member whose answer is returned
  const char* wantLine;     // a debug line that must be written for it
  int wantFailedLines = 0;  // "upstream failed" lines
};

class BundledTest : public ::testing::Test {
 protected:
  IOThreads io;
};

// The delays decide each row. In the first, NXDOMAIN from the untrusted member arrives at 10 ms
// and is held, then the trusted NOERROR at 300 ms replaces it. In the third, REFUSED is held at 10
// ms, NXDOMAIN at 300 ms doesn't displace it, and with nobody left to wait for the held answer is
// returned.
TEST_F(BundledTest, TrustRule) {
  const std::vector<Case> cases = {
      {"untrusted NXDOMAIN first loses to later trusted NOERROR",
       {{"trusted", true, 300, dns::RcodeSuccess}, {"fast", false, 10, dns::RcodeNameError}},
       dns::RcodeSuccess,
       "trusted",
       "response accepted"},
      {"untrusted SERVFAIL first loses to later trusted NXDOMAIN",
       {{"trusted", true, 300, dns::RcodeNameError}, {"fast", false, 10, dns::RcodeServerFailure}},
       dns::RcodeNameError,
       "trusted",
       "response accepted"},
      {"two untrusted errors: the first held is returned",
       {{"refused", false, 10, dns::RcodeRefused}, {"nx", false, 300, dns::RcodeNameError}},
       dns::RcodeRefused,
       "refused",
       "candidate error response accepted"},
      {"all fail", {{"a", true, 10, kFail}, {"b", false, 20, kFail}, {"c", false, 30, kFail}}, kFail, "", "", 3},
      {"single untrusted SERVFAIL is returned",
       {{"only", false, 10, dns::RcodeServerFailure}},
       dns::RcodeServerFailure,
       "only",
       "response received"},
      {"failure then untrusted NOERROR",
       {{"down", true, 10, kFail}, {"ok", false, 100, dns::RcodeSuccess}},
       dns::RcodeSuccess,
       "ok",
       "response accepted",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger name for each row keeps the line counts below free of lines from earlier
    // rows.
    const auto logName = LogCapture::UniqueName("bundled_test");
    std::vector<MemberPtr> us;
    for (const auto& m : c.members) {
      us.push_back(std::make_shared<fakeUpstream>(m.addr, m.trusted, m.delayMs, m.rcode));
    }
    auto b = NewBundledUpstream(us, log::L().Named(logName));
    (void)LogCapture::Get();
    auto qctx = core::Context::NewContext(std::make_shared<dns::Msg>(testsupport::Query("a.test.")), nullptr);
    auto r = io.Run(b->ExchangeParallel(base::Cancellation::Background(), *qctx));
    if (c.wantRcode == kFail) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(base::ErrNoResponse()));
      EXPECT_EQ(r.error().Message(), "no response");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->hdr.rcode, c.wantRcode);
      // The message text, the sender and the query name must stand together in one line, and
      // exactly one such line may exist. The text also tells the paths apart: a single member logs
      // "response received", a group "response accepted".
      EXPECT_EQ(LogCapture::Get()
                    .Lines(logName, {c.wantLine, std::string("\"from\": \"") + c.wantFrom + "\"", "a.test."})
                    .size(),
                1u);
    }
    EXPECT_EQ(LogCapture::Get().Lines(logName, {"upstream failed", "is down"}).size(),
              static_cast<std::size_t>(c.wantFailedLines));
    EXPECT_EQ(qctx->R(), nullptr);  // the bundle leaves the Context alone
  }
}

// The answer comes at 10 ms while the trusted member needs 1500 ms, so finding it unfinished right
// after the call shows that NOERROR ends the wait even without trust.
TEST_F(BundledTest, UntrustedNoErrorReturnsWithoutWaitingForOthers) {
  auto slow = std::make_shared<fakeUpstream>("slow", true, 1500, dns::RcodeSuccess);
  auto fast = std::make_shared<fakeUpstream>("fast", false, 10, dns::RcodeSuccess);
  auto b = NewBundledUpstream({slow, fast});
  auto qctx = core::Context::NewContext(std::make_shared<dns::Msg>(testsupport::Query("a.test.")), nullptr);
  auto r = io.Run(b->ExchangeParallel(base::Cancellation::Background(), *qctx));
  ASSERT_TRUE(r);
  EXPECT_FALSE(slow->Finished());
  // Both members read one shared copy of the query, never the Context's own message.
  EXPECT_NE(slow->Seen(), nullptr);
  EXPECT_EQ(slow->Seen(), fast->Seen());
  EXPECT_NE(fast->Seen(), qctx->Q().get());
  // The slow task still runs to its end on its own.
  for (int i = 0; i < 100 && !slow->Finished(); ++i) std::this_thread::sleep_for(50ms);
  // The loop above polls up to 100 times at 50 ms, about 5 s, which leaves ample room for the 1500
  // ms delay and still ends if the task was dropped.
  EXPECT_TRUE(slow->Finished());
}

// A member whose exchange throws counts as failed, with an error line, so the others still decide
// and a group of such members ends with "no response" instead of waiting for its context.
TEST_F(BundledTest, ThrowingMemberCountsAsFailed) {
  const auto logName = LogCapture::UniqueName("bundled_test");
  (void)LogCapture::Get();
  auto b = NewBundledUpstream({std::make_shared<fakeUpstream>("boom", true, 5, kThrowRcode),
                               std::make_shared<fakeUpstream>("ok", false, 30, dns::RcodeSuccess)},
                              log::L().Named(logName));
  // If a throw were not counted as a result, the group would wait on; the 5 s limit then turns a
  // hang into a deadline error that the checks below can tell from "no response".
  auto ctx = base::Cancellation::WithTimeout(io.Ex(), base::Cancellation::Background(), 5s);
  auto qctx = core::Context::NewContext(std::make_shared<dns::Msg>(testsupport::Query("a.test.")), nullptr);
  auto r = io.Run(b->ExchangeParallel(ctx, *qctx));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->hdr.rcode, dns::RcodeSuccess);
  EXPECT_EQ(LogCapture::Get().Lines(logName, {"upstream failed", "boom threw"}).size(), 1u);

  auto all = NewBundledUpstream({std::make_shared<fakeUpstream>("boom1", true, 5, kThrowRcode),
                                 std::make_shared<fakeUpstream>("boom2", false, 10, kThrowRcode)});
  auto r2 = io.Run(all->ExchangeParallel(ctx, *qctx));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(base::ErrNoResponse())) << r2.error().Message();
  // Lines("error", ...) picks lines by their level column: this one is written by the root logger.
  EXPECT_EQ(
      LogCapture::Get().Lines("error", {"upstream exchange threw", "\"qname\": \"a.test.\"", "boom2 threw"}).size(),
      1u);
}

TEST_F(BundledTest, SingleUpstreamGetsTheQueryItself) {
  auto only = std::make_shared<fakeUpstream>("only", false, 1, kFail);
  auto b = NewBundledUpstream({only});
  auto qctx = core::Context::NewContext(std::make_shared<dns::Msg>(testsupport::Query("a.test.")), nullptr);
  auto r = io.Run(b->ExchangeParallel(base::Cancellation::Background(), *qctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "only is down");  // unchanged, not "no response"
  // With one member no copy is made: it reads the Context's own message, unlike the members of a
  // larger group.
  EXPECT_EQ(only->Seen(), qctx->Q().get());
}

// Both members need 3000 ms and ignore cancellation, so at 50 ms the deadline error can come only
// from the group's own wait on the context.
TEST_F(BundledTest, ContextEndingFirstReturnsItsError) {
  auto a = std::make_shared<fakeUpstream>("a", true, 3000, dns::RcodeSuccess);
  auto b2 = std::make_shared<fakeUpstream>("b", false, 3000, dns::RcodeSuccess);
  auto b = NewBundledUpstream({a, b2});
  auto qctx = core::Context::NewContext(std::make_shared<dns::Msg>(testsupport::Query("a.test.")), nullptr);
  auto ctx = base::Cancellation::WithTimeout(io.Ex(), base::Cancellation::Background(), 50ms);
  auto r = io.Run(b->ExchangeParallel(ctx, *qctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()));
}

// The call runs in a child process, which must end with exit code 1. The empty pattern matches
// whatever is written to stderr.
TEST(BundledDeathTest, EmptyListIsFatal) { EXPECT_EXIT(NewBundledUpstream({}), ::testing::ExitedWithCode(1), ""); }

}  // namespace
}  // namespace tarnwick::upstream::bundled
