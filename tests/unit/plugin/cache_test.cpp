/*
 * Drives the cache step against a fake upstream and a memory backend. A query is turned into a
 * key; a fresh entry is aged and answered without the rest of the chain, a miss runs the chain and
 * may store its answer, and in lazy mode a stale entry is answered at once while a refresh runs in
 * the background. Many tests write entries straight into the backend with a past stored time, so
 * age is faked rather than waited for. The test thread turns the fixture's io_context by hand, so
 * coroutines move on only inside exec and drainRefreshes.
 */
#include "plugin/cache.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

#include "core/counters.h"
#include "dns/ttl.h"
#include "support/log_capture.h"
#include "util/util.h"

namespace tarnwick::plugin::cache_step {
namespace {

using namespace std::chrono_literals;
using base::Error;
using testsupport::LogCapture;
using SysClock = std::chrono::system_clock;

dns::Name N(std::string_view s) { return *dns::Name::FromText(s); }

dns::MsgPtr NewQuery(std::string_view name = "a.test.", std::uint16_t id = 0x1111) {
  return std::make_shared<dns::Msg>(dns::Msg::NewQuery(N(name), dns::TypeA, id));
}

// A reply to q with one A record per TTL.
dns::Msg Reply(const dns::Msg& q, std::vector<std::uint32_t> ttls) {
  dns::Msg r;
  r.SetReply(q);
  for (auto t : ttls) r.Answer().push_back(dns::NewA(q.question[0].name, t, {192, 0, 2, 1}));
  return r;
}

std::vector<std::uint32_t> answerTTLs(const dns::Msg& m) {
  std::vector<std::uint32_t> v;
  for (const auto& rr : m.Answer()) v.push_back(rr.ttl);
  return v;
}

// The rest of the chain as an upstream would be: counts the queries it sees and answers after an
// optional delay with what `answer` makes, or fails, clearing the response as the forward step does.
class Upstream : public core::Executable {
 public:
  std::function<dns::Msg(const dns::Msg& q)> answer = [](const dns::Msg& q) { return Reply(q, {300}); };
  std::chrono::milliseconds delay{0};
  Error fail;
  int calls = 0;
  bool sawDoneCtx = false;

  // The call is counted before the wait and the context looked at after it, so a refresh still
  // waiting is already counted, and a cancellation that comes during the wait is seen.
  asio::awaitable<Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx, const core::NodePtr&) override {
    ++calls;
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (ctx->Done()) sawDoneCtx = true;
    if (fail) {
      qctx.SetResponse(nullptr, core::ContextStatus::ServerFailed);
      co_return fail;
    }
    qctx.SetResponse(std::make_shared<dns::Msg>(answer(*qctx.Q())), core::ContextStatus::Responded);
    co_return Error{};
  }
};

// Owns one step, its backend and the upstream behind it. io is declared first and so destroyed
// last, after the step and the upstream whose coroutines it runs.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<Upstream> up = std::make_shared<Upstream>();
  core::NodePtr next = core::WrapExecutable(up);
  std::shared_ptr<cachePlugin> step;
  std::string tag = LogCapture::UniqueName("cache");

  explicit Fixture(Args args = {}) {
    (void)LogCapture::Get();
    std::vector<asio::any_io_executor> exs{io.get_executor()};
    if (args.Size == 0) args.Size = 1024;
    auto p = newCachePlugin(exs, core::NewBP(tag, "cache"), args);
    EXPECT_TRUE(p) << p.error().Message();
    step = *p;
  }
  ~Fixture() { step->Shutdown(); }

  tarnwick::cache::MemCache& mem() { return dynamic_cast<tarnwick::cache::MemCache&>(*step->Backend()); }

  // Runs Exec until it returns (background refreshes may still be running).
  Error exec(core::Context& qctx, const base::CancellationPtr& ctx = base::Cancellation::Background()) {
    // Nothing of Exec runs until io does. One handler is run at a time and the future checked
    // between them; io.run() would also carry on with the refreshes that a test wants to find
    // still pending.
    auto f = asio::co_spawn(io, step->Exec(ctx, qctx, next), asio::use_future);
    while (f.wait_for(0s) != std::future_status::ready) io.run_one();
    return f.get();
  }
  // With err the caller judges the error; without it a failure of the step fails the test. The
  // context is returned for a look at its response.
  std::unique_ptr<core::Context> ask(dns::MsgPtr q, Error* err = nullptr) {
    auto qctx = core::Context::NewContext(std::move(q), nullptr);
    Error e = exec(*qctx);
    if (err) {
      *err = e;
    } else {
      EXPECT_TRUE(e.Ok()) << e.Message();
    }
    return qctx;
  }
  // A handler may finish a refresh, so the count is read again after each one; the loop ends when
  // the last refresh is done.
  void drainRefreshes() {
    while (step->LazyUpdatesRunning() > 0) io.run_one();
  }

  // Builds the key as the step does: the salt 0 stands where the id would, and folding evens out
  // letter case and payload size, so queries differing in these alone give the same bytes.
  std::string key(const dns::Msg& q) {
    std::string k = *util::GetMsgKey(q, 0);
    util::FoldMsgKey(std::span(reinterpret_cast<std::uint8_t*>(k.data()), k.size()));
    return k;
  }
  tarnwick::cache::GetResult entry(const dns::Msg& q) { return mem().Lookup(key(q)); }
  // Stores the packed reply past the step, so neither its store rule nor its lifetime applies: the
  // caller sets both times freely, for instance a stored time 1000 s back.
  void put(const dns::Msg& q, const dns::Msg& r, SysClock::time_point stored, SysClock::time_point expires) {
    auto packed = r.Pack();
    ASSERT_TRUE(packed);
    mem().Store(key(q), *packed, stored, expires);
  }
  std::size_t lines(std::initializer_list<std::string_view> parts) {
    return LogCapture::Get().Lines(tag, parts).size();
  }
};

TEST(CacheStep, HitAgesTTLsByWholeSecondsAndTakesTheQueryId) {
  Fixture f;
  auto q = NewQuery("a.test.", 1);
  const auto now = SysClock::now();
  auto stored = Reply(*q, {300, 600});
  stored.Ns().push_back(dns::NewA(N("a.test."), 900, {192, 0, 2, 9}));
  // The age of 100.7 s counts as 100 whole seconds, so 300, 600 and 900 become 200, 500 and 800.
  // It leaves 0.3 s for the test to reach the lookup before the next second.
  f.put(*q, stored, now - 100700ms, now + 1h);

  auto again = NewQuery("a.test.", 0xbeef);
  auto qctx = f.ask(again);
  ASSERT_TRUE(qctx->R());
  EXPECT_EQ(answerTTLs(*qctx->R()), (std::vector<std::uint32_t>{200, 500}));
  EXPECT_EQ(qctx->R()->Ns()[0].ttl, 800u);
  EXPECT_EQ(qctx->R()->hdr.id, 0xbeef);
  EXPECT_EQ(qctx->Status(), core::ContextStatus::Responded);
  EXPECT_EQ(f.up->calls, 0) << "a fresh hit ends the chain";
  EXPECT_EQ(f.lines({"cache hit"}), 1u);
}

TEST(CacheStep, MissRunsTheChainStoresAndThenHits) {
  Args a;
  a.CacheEverything = true;  // as start-up builds it: queries with EDNS0 go through the cache too
  Fixture f(a);
  auto qctx = f.ask(NewQuery("b.test.", 7));
  EXPECT_EQ(f.up->calls, 1);
  ASSERT_TRUE(qctx->R());
  auto e = f.entry(*NewQuery("b.test."));
  ASSERT_TRUE(e.v);
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(e.expirationTime - e.storedTime), 300s)
      << "lazy mode off: expires with the smallest TTL";

  // Queries that differ only in the id share the entry.
  auto hit = f.ask(NewQuery("b.test.", 8));
  EXPECT_EQ(f.up->calls, 1);
  EXPECT_EQ(hit->R()->hdr.id, 8);
  EXPECT_EQ(hit->AnsweredByStep(), core::AnsweredBy::Cache);

  // Another RD flag or an EDNS0 option makes another key.
  auto noRD = NewQuery("b.test.", 9);
  noRD->hdr.recursion_desired = false;
  f.ask(noRD);
  EXPECT_EQ(f.up->calls, 2);
  auto withOpt = NewQuery("b.test.", 10);
  withOpt->Extra().push_back(dns::NewOPT(1232));
  f.ask(withOpt);
  EXPECT_EQ(f.up->calls, 3);
  auto withOtherOpt = NewQuery("b.test.", 11);
  std::vector<dns::EdnsOption> cookie{{10, {1, 2, 3, 4, 5, 6, 7, 8}}};
  withOtherOpt->Extra().push_back(dns::NewOPT(1232, cookie));
  f.ask(withOtherOpt);
  EXPECT_EQ(f.up->calls, 4);
  f.ask(withOtherOpt);
  EXPECT_EQ(f.up->calls, 4) << "the same options hit";
}

// The letter case of the name and the client's EDNS0 payload size do not split the cache: a
// resolver that randomises case hits, and gets its question back as it wrote it.
TEST(CacheStep, CaseAndPayloadSizeShareTheEntry) {
  Args a;
  a.CacheEverything = true;
  Fixture f(a);
  auto first = NewQuery("www.Example.test.", 1);
  first->Extra().push_back(dns::NewOPT(1232));
  f.ask(first);
  ASSERT_EQ(f.up->calls, 1);

  auto other = NewQuery("WWW.eXAMPLE.TEST.", 2);
  other->Extra().push_back(dns::NewOPT(4096));
  auto hit = f.ask(other);
  EXPECT_EQ(f.up->calls, 1) << "a hit";
  ASSERT_TRUE(hit->R());
  ASSERT_EQ(hit->R()->question.size(), 1u);
  EXPECT_EQ(hit->R()->question[0].name.String(), "WWW.eXAMPLE.TEST.") << "the question as the client wrote it";
  EXPECT_EQ(hit->R()->hdr.id, 2);

  auto noOpt = NewQuery("www.example.test.", 3);
  f.ask(noOpt);
  EXPECT_EQ(f.up->calls, 2) << "without EDNS0 the answer may differ: another key";
}

// Folding touches the question's letters and the OPT record's payload size, nothing else, and
// leaves bytes that are not a whole message alone past their first fault.
TEST(CacheKey, FoldLowersTheQuestionAndClearsThePayloadSize) {
  auto q = NewQuery("Ab.CD.", 9);
  // Capitals inside the option show whether folding strays beyond the question's name.
  std::vector<dns::EdnsOption> cookie{{10, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}}};
  q->Extra().push_back(dns::NewOPT(1232, cookie));
  std::string k = *util::GetMsgKey(*q, 0);
  std::string folded = k;
  util::FoldMsgKey(std::span(reinterpret_cast<std::uint8_t*>(folded.data()), folded.size()));
  auto lower = NewQuery("ab.cd.", 9);
  lower->Extra().push_back(dns::NewOPT(0, cookie));
  EXPECT_EQ(folded, *util::GetMsgKey(*lower, 0)) << "the cookie's letters are not folded";

  // Cuts the key at each length from 0 to one byte short, so the fold meets an end inside the
  // header, the name and the option and must come back from all of them.
  for (std::size_t cut = 0; cut < k.size(); ++cut) {
    std::string part = k.substr(0, cut);
    util::FoldMsgKey(std::span(reinterpret_cast<std::uint8_t*>(part.data()), part.size()));
    EXPECT_EQ(part.size(), cut);
  }
}

// Each case edits the upstream's reply, sends it through a new step and looks in the backend. Lazy
// mode widens the rule for an answer without records, and not for a name error or a truncated
// reply. The name errors here carry no SOA; the next test has one with an SOA, and that one is
// kept.
TEST(CacheStep, StoreRule) {
  struct Case {
    const char* name;
    bool lazy;
    std::function<void(dns::Msg&)> edit;
    bool stored;
  };
  const Case cases[] = {
      {"nxdomain", false, [](dns::Msg& r) { r.hdr.rcode = dns::RcodeNameError; }, false},
      {"servfail", false, [](dns::Msg& r) { r.hdr.rcode = dns::RcodeServerFailure; }, false},
      {"truncated", false, [](dns::Msg& r) { r.hdr.truncated = true; }, false},
      {"nxdomain lazy", true, [](dns::Msg& r) { r.hdr.rcode = dns::RcodeNameError; }, false},
      {"truncated lazy", true, [](dns::Msg& r) { r.hdr.truncated = true; }, false},
      {"extended rcode", false,
       [](dns::Msg& r) {
         r.Extra().push_back(dns::NewOPT(1232));
         // The top byte of an OPT record's TTL holds the upper eight bits of the response code: 1
         // there and 0 in the header make 1 * 16 + 0 = 16.
         r.Extra().back().ttl = 1u << 24;  // BADVERS
       },
       false},
      {"no records", false, [](dns::Msg& r) { r.Answer().clear(); }, false},
      {"no records lazy", true, [](dns::Msg& r) { r.Answer().clear(); }, true},
      {"ttl 0", false, [](dns::Msg& r) { r.Answer()[0].ttl = 0; }, false},
      {"ok", false, [](dns::Msg&) {}, true},
  };
  for (const auto& tc : cases) {
    Args a;
    if (tc.lazy) a.LazyCacheTTL = 86400;
    Fixture f(a);
    f.up->answer = [&](const dns::Msg& q) {
      auto r = Reply(q, {300});
      tc.edit(r);
      return r;
    };
    auto q = NewQuery("c.test.");
    f.ask(q);
    auto e = f.entry(*q);
    EXPECT_EQ(bool(e.v), tc.stored) << tc.name;
    // In lazy mode the lifetime is LazyCacheTTL, here for a reply that has no TTL to take one
    // from.
    if (e.v && tc.lazy) {
      EXPECT_EQ(std::chrono::round<std::chrono::seconds>(e.expirationTime - e.storedTime), 86400s) << tc.name;
    }
  }
}

// A negative answer to q: no data, or a name error, with an SOA of the given TTL and MINIMUM in
// its authority section.
dns::Msg Negative(const dns::Msg& q, std::uint32_t soaTTL, std::uint32_t minimum,
                  std::uint8_t rcode = dns::RcodeSuccess) {
  dns::Msg r;
  r.SetRcode(q, rcode);
  // The fake SOA supplies the fields that do not matter here; MINIMUM alone is replaced, and the
  // record's TTL is set apart from it.
  auto soa = *dns::ParseSOA(dns::FakeSOA(N("test.")));
  soa.minttl = minimum;
  r.Ns().push_back(dns::NewSOA(N("test."), soaTTL, soa));
  return r;
}

std::chrono::seconds keptFor(const tarnwick::cache::GetResult& e) {
  return std::chrono::round<std::chrono::seconds>(e.expirationTime - e.storedTime);
}

// How long an entry lives: its shortest TTL, or for a negative answer the smaller of its SOA's TTL
// and MINIMUM, at most 300 s; a TTL with its top bit set is 0, so such an answer is not kept.
TEST(CacheStep, LifetimeOfWhatIsStored) {
  constexpr std::uint32_t top = 0x80000000u;
  struct Case {
    const char* what;
    std::function<dns::Msg(const dns::Msg&)> answer;
    std::optional<std::chrono::seconds> kept;  // none: not stored
  };
  // Worked out: min(60, 86400) is 60, min(3600, 2) is 2, and min(3600, 7200) is cut to 300. With
  // an address of TTL 300 beside min(3600, 20) the shorter 20 counts. 2^32 - 1 reads as 0 and so
  // beats the 300 next to it, while 2^31 - 1 is the largest TTL taken as it stands.
  const Case cases[] = {
      {"no data, SOA TTL smaller", [](const dns::Msg& q) { return Negative(q, 60, 86400); }, 60s},
      {"no data, MINIMUM smaller", [](const dns::Msg& q) { return Negative(q, 3600, 2); }, 2s},
      {"no data, both above the cap", [](const dns::Msg& q) { return Negative(q, 3600, 7200); }, 300s},
      {"name error", [](const dns::Msg& q) { return Negative(q, 900, 10, dns::RcodeNameError); }, 10s},
      {"no data, MINIMUM top bit", [](const dns::Msg& q) { return Negative(q, 60, top); }, std::nullopt},
      {"no data without SOA",
       [](const dns::Msg& q) {
         auto r = Reply(q, {});
         r.Ns().push_back(dns::NewA(N("ns.test."), 600, {192, 0, 2, 53}));
         return r;
       },
       std::nullopt},
      {"answer ending in no data",
       [](const dns::Msg& q) {
         auto r = Negative(q, 3600, 20);
         r.Answer().push_back(dns::NewA(q.question[0].name, 300, {192, 0, 2, 1}));
         return r;
       },
       20s},
      {"answer TTL 2^31", [](const dns::Msg& q) { return Reply(q, {top}); }, std::nullopt},
      {"answer TTLs 300 and 2^32 - 1",
       [](const dns::Msg& q) {
         return Reply(q, {300, 0xffffffffu});
       },
       std::nullopt},
      {"answer TTL 2^31 - 1", [](const dns::Msg& q) { return Reply(q, {0x7fffffffu}); },
       std::chrono::seconds(0x7fffffff)},
  };
  for (const auto& tc : cases) {
    Fixture f;
    f.up->answer = tc.answer;
    auto q = NewQuery("life.test.");
    f.ask(q);
    auto e = f.entry(*q);
    ASSERT_EQ(bool(e.v), tc.kept.has_value()) << tc.what;
    if (e.v) {
      EXPECT_EQ(keptFor(e), *tc.kept) << tc.what;
    }
    // The function is also asked directly: 0 is its way of saying that the reply is not to be
    // stored.
    EXPECT_EQ(static_cast<long long>(lifetimeOf(tc.answer(*q))), tc.kept ? tc.kept->count() : 0) << tc.what;

    // Asked again: a kept answer is a hit, anything else goes to the upstream.
    f.ask(NewQuery("life.test."));
    EXPECT_EQ(f.up->calls, tc.kept ? 1 : 2) << tc.what;
  }
}

// A negative entry is fresh only for its negative TTL, whatever the backend still holds, and is
// never answered with a TTL that runs past its end.
TEST(CacheStep, NegativeEntryAgesWithinItsLifetime) {
  struct Case {
    const char* what;
    std::uint32_t soaTTL, minimum;
    std::chrono::milliseconds age;
    std::optional<std::uint32_t> answeredTTL;  // none: a miss
  };
  // The age is cut to whole seconds and taken off the lifetime, not off the SOA's own TTL: 4.2 s
  // counts as 4, and 10 - 4 = 6 although the record says 3600. At 10 s nothing is left, which is a
  // miss. The cap gives 300 - 299 = 1.
  const Case cases[] = {
      {"minimum 10, 4 s in", 3600, 10, 4200ms, 6},    {"minimum 10, at its end", 3600, 10, 10000ms, std::nullopt},
      {"SOA TTL 60, 59 s in", 60, 86400, 59500ms, 1}, {"SOA TTL 60, past its end", 60, 86400, 61s, std::nullopt},
      {"capped, 299 s in", 3600, 3600, 299s, 1},      {"capped, 301 s in", 3600, 3600, 301s, std::nullopt},
      {"name error, 1 s in", 2, 2, 1100ms, 1},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto q = NewQuery("neg.test.");
    // The label picks the response code, so a case renamed away from this prefix would test no
    // data instead.
    const std::uint8_t rcode = std::string_view(tc.what).starts_with("name error") ? dns::RcodeNameError : 0;
    const auto stored = Negative(*q, tc.soaTTL, tc.minimum, rcode);
    const auto now = SysClock::now();
    f.put(*q, stored, now - tc.age, now + 1h);  // the backend would keep it far longer
    auto qctx = f.ask(NewQuery("neg.test."));
    ASSERT_TRUE(qctx->R()) << tc.what;
    EXPECT_EQ(f.up->calls, tc.answeredTTL ? 0 : 1) << tc.what;
    if (tc.answeredTTL) {
      ASSERT_EQ(qctx->R()->Ns().size(), 1u);
      EXPECT_EQ(qctx->R()->Ns()[0].ttl, *tc.answeredTTL) << tc.what;
      EXPECT_EQ(qctx->R()->hdr.rcode, rcode) << tc.what;
    }
  }

  // A shorter record beside the SOA sets the lifetime; the SOA is still answered within it.
  Fixture f;
  auto q = NewQuery("neg.test.");
  auto stored = Negative(*q, 3600, 3600);
  // The address limits the entry to 300 s. After 100.5 s, counted as 100, 200 remain, and the SOA
  // is answered with that instead of 3600 - 100 = 3500.
  stored.Extra().push_back(dns::NewA(N("ns.test."), 300, {192, 0, 2, 53}));
  const auto now = SysClock::now();
  f.put(*q, stored, now - 100500ms, now + 1h);
  auto qctx = f.ask(NewQuery("neg.test."));
  ASSERT_TRUE(qctx->R());
  EXPECT_EQ(f.up->calls, 0);
  ASSERT_EQ(qctx->R()->Ns().size(), 1u);
  EXPECT_EQ(qctx->R()->Ns()[0].ttl, 200u);
}

// The memory backend holds an expired entry until its next sweep; the step takes it for gone, as
// it would be from Redis. In lazy mode too: no stale answer outlives the entry.
TEST(CacheStep, EntryPastItsExpirationIsAMiss) {
  for (bool lazy : {false, true}) {
    Args a;
    if (lazy) a.LazyCacheTTL = 86400;
    Fixture f(a);
    auto q = NewQuery("gone.test.");
    const auto now = SysClock::now();
    // By its TTL the entry has 3590 s left, so the miss can come from the expiration alone, which
    // passes during the sleep.
    f.put(*q, Reply(*q, {3600}), now - 10s, now + 20ms);
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(f.entry(*q).v) << "still held";
    auto qctx = f.ask(NewQuery("gone.test."));
    EXPECT_EQ(f.up->calls, 1) << "lazy " << lazy;
    EXPECT_EQ(answerTTLs(*qctx->R()), (std::vector<std::uint32_t>{300})) << "the upstream's answer";
    EXPECT_EQ(f.lines({"cache miss"}), 1u);
  }
}

TEST(CacheStep, TopBitTTLEntryIsNeverFresh) {
  const dns::Msg q = *NewQuery("top.test.");
  const auto now = SysClock::now();
  {
    Fixture f;
    // The top bit makes the first TTL 0, and as the shortest it decides for the whole entry, the
    // 600 beside it notwithstanding.
    f.put(q, Reply(q, {0x80000000u, 600}), now - 1s, now + 1h);
    f.ask(NewQuery("top.test."));
    EXPECT_EQ(f.up->calls, 1) << "lazy mode off: a miss";
  }
  Args a;
  a.LazyCacheTTL = 86400;
  Fixture f(a);
  f.put(q, Reply(q, {0x80000000u, 600}), now - 1s, now + 1h);
  auto stale = f.ask(NewQuery("top.test."));
  // Both records get the stale reply TTL of 30, including the one whose 600 had hardly begun.
  EXPECT_EQ(answerTTLs(*stale->R()), (std::vector<std::uint32_t>{30, 30})) << "answered as expired";
  f.drainRefreshes();
  EXPECT_EQ(f.up->calls, 1) << "and refreshed";
}

TEST(CacheStep, LazyModeAnswersStaleAtOnceAndRefreshesOncePerKey) {
  Args a;
  a.LazyCacheTTL = 86400;
  Fixture f(a);
  EXPECT_EQ(f.step->GetArgs().LazyCacheReplyTTL, 30);
  auto q = NewQuery("lazy.test.", 1);
  const auto now = SysClock::now();
  const auto before = core::SumCounters();
  // Stale by its TTL of 60 but not expired in the backend, the state that lazy mode serves.
  f.put(*q, Reply(*q, {60, 120}), now - 1000s, now + 1h);
  // The delay keeps the refresh running through the five queries below, which therefore must not
  // start another.
  f.up->delay = 100ms;
  f.up->answer = [](const dns::Msg& q) { return Reply(q, {3600}); };

  // The triggering client goes away right after its answer: the refresh goes on.
  auto ctx = base::Cancellation::WithCancel(base::Cancellation::Background());
  auto first = core::Context::NewContext(NewQuery("lazy.test.", 2), nullptr);
  ASSERT_TRUE(f.exec(*first, ctx).Ok());
  ctx->Cancel();
  ASSERT_TRUE(first->R());
  EXPECT_EQ(answerTTLs(*first->R()), (std::vector<std::uint32_t>{30, 30}));
  EXPECT_EQ(first->R()->hdr.id, 2);
  EXPECT_EQ(f.step->LazyUpdatesRunning(), 1u);

  for (int i = 0; i < 5; ++i) {
    auto more = f.ask(NewQuery("lazy.test.", static_cast<std::uint16_t>(10 + i)));
    EXPECT_EQ(answerTTLs(*more->R()), (std::vector<std::uint32_t>{30, 30}));
  }
  f.drainRefreshes();
  EXPECT_EQ(f.up->calls, 1) << "one refresh for many stale hits";
  EXPECT_FALSE(f.up->sawDoneCtx) << "the refresh does not end with the client's context";

  auto e = f.entry(*q);
  ASSERT_TRUE(e.v);
  auto m = dns::Msg::Unpack(*e.v);
  ASSERT_TRUE(m);
  EXPECT_EQ(answerTTLs(*m), (std::vector<std::uint32_t>{3600}));
  // The first query and the five after it make six stale hits, counted apart from the fresh ones.
  EXPECT_EQ(f.lines({"expired cache hit"}), 6u);
  EXPECT_EQ(f.lines({"start lazy cache update"}), 1u);
  EXPECT_EQ(f.lines({"lazy cache updated"}), 1u);
  EXPECT_EQ(first->AnsweredByStep(), core::AnsweredBy::LazyCache);
  const auto after = core::SumCounters();
  EXPECT_EQ(after.cacheLazyHits - before.cacheLazyHits, 6u);
  EXPECT_EQ(after.cacheLazyRefreshes - before.cacheLazyRefreshes, 1u);
  EXPECT_EQ(after.cacheHits, before.cacheHits);

  // Fresh now; and once it is stale again a new refresh may start.
  auto hit = f.ask(NewQuery("lazy.test.", 3));
  EXPECT_EQ(answerTTLs(*hit->R())[0], 3600u);
  // Overwriting the refreshed entry with an old one makes the key stale again. The second upstream
  // call shows that a finished refresh does not block later ones for its key.
  f.put(*q, Reply(*q, {60}), now - 1000s, now + 1h);
  f.ask(NewQuery("lazy.test.", 4));
  f.drainRefreshes();
  EXPECT_EQ(f.up->calls, 2);
}

TEST(CacheStep, FailedRefreshKeepsTheOldEntry) {
  Args a;
  a.LazyCacheTTL = 86400;
  Fixture f(a);
  auto q = NewQuery("fail.test.");
  const auto now = SysClock::now();
  f.put(*q, Reply(*q, {60}), now - 1000s, now + 1h);
  const auto before = f.entry(*q).v;
  // The client is not told of this: it gets the stale answer without an error, and the failure
  // shows in the log alone.
  f.up->fail = Error::New("all upstreams failed");
  auto qctx = f.ask(NewQuery("fail.test."));
  EXPECT_EQ(answerTTLs(*qctx->R()), (std::vector<std::uint32_t>{30}));
  f.drainRefreshes();
  EXPECT_EQ(f.up->calls, 1);
  ASSERT_TRUE(f.entry(*q).v);
  EXPECT_EQ(*f.entry(*q).v, *before) << "nothing stored";
  EXPECT_EQ(f.entry(*q).storedTime, now - 1000s);
  EXPECT_EQ(f.lines({"\twarn\t", "failed to update lazy cache", "all upstreams failed", "fail.test."}), 1u);
}

TEST(CacheStep, StaleWithoutLazyModeIsAMiss) {
  Fixture f;
  auto q = NewQuery("stale.test.");
  const auto now = SysClock::now();
  // One second past its TTL of 60 and still held by the backend: without lazy mode that is a miss,
  // and the 300 below is the upstream's.
  f.put(*q, Reply(*q, {60}), now - 61s, now + 1h);
  auto qctx = f.ask(NewQuery("stale.test."));
  EXPECT_EQ(f.up->calls, 1);
  EXPECT_EQ(answerTTLs(*qctx->R()), (std::vector<std::uint32_t>{300}));
  EXPECT_EQ(f.lines({"cache miss"}), 1u);
}

TEST(CacheStep, SkipRuleWhenNotCachingEverything) {
  Fixture f;  // CacheEverything false
  // Queries with EDNS0 pass by the cache in both directions: the second one reaches the upstream
  // too, and the backend has nothing under their key.
  auto withEdns = NewQuery("skip.test.");
  withEdns->Extra().push_back(dns::NewOPT(1232));
  f.ask(withEdns);
  f.ask(withEdns);
  EXPECT_EQ(f.up->calls, 2);
  EXPECT_FALSE(f.entry(*withEdns).v);
  EXPECT_EQ(f.lines({"\tdebug\t", "skipped", "skip.test."}), 2u);

  auto twoQuestions = NewQuery("skip.test.");
  twoQuestions->question.push_back(twoQuestions->question[0]);
  f.ask(twoQuestions);
  EXPECT_EQ(f.up->calls, 3);

  auto plain = NewQuery("skip.test.");
  // The calls go from 3 to 4 with the first plain query; the second is a hit.
  f.ask(plain);
  f.ask(plain);
  EXPECT_EQ(f.up->calls, 4) << "a simple query is cached";

  Args all;
  all.CacheEverything = true;
  Fixture g(all);
  g.ask(withEdns);
  g.ask(withEdns);
  EXPECT_EQ(g.up->calls, 1);
}

TEST(CacheStep, UnreadableEntryFailsTheStep) {
  Fixture f;
  auto q = NewQuery("bad.test.");
  const auto now = SysClock::now();
  // Nine bytes cannot be a message, whose header alone takes twelve.
  const std::vector<std::uint8_t> garbage{0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00};
  f.mem().Store(f.key(*q), garbage, now, now + 1h);
  // Passing err keeps ask from failing the test. The bad entry ends the step with an error and is
  // not treated as a miss: no upstream call, no response.
  Error err;
  auto qctx = f.ask(NewQuery("bad.test."), &err);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to unpack cached data, dns: ")) << err.Message();
  EXPECT_FALSE(qctx->R());
  EXPECT_EQ(f.up->calls, 0);
}

// The key bytes are what a Redis server holds from earlier runs: an entry stored under them must
// still be found. A query past the step's 512-byte key buffer takes the spill path.
TEST(CacheStep, FindsEntriesUnderThePinnedKeyBytes) {
  Args all;
  all.CacheEverything = true;  // so the padded query is looked up too
  Fixture f(all);
  auto q = NewQuery("k.test.", 5);
  // The length is given because the text is full of zero bytes, at which a plain C string would
  // end: 2 + 2 + 8 + 8 + 4 = 24.
  const std::string pinned(
      "\x00\x00"                          // salt 0 in place of the id
      "\x01\x00"                          // RD
      "\x00\x01\x00\x00\x00\x00\x00\x00"  // one question
      "\x01k\x04test\x00"                 // k.test.
      "\x00\x01\x00\x01",                 // A, IN
      24);
  const auto now = SysClock::now();
  // Stored under the literal bytes and not through key(), so a change to the key's layout fails
  // here even if lookup and helper change together.
  f.mem().Store(pinned, *Reply(*q, {300}).Pack(), now, now + 1h);
  auto got = f.ask(NewQuery("k.test.", 6));
  ASSERT_TRUE(got->R());
  EXPECT_EQ(answerTTLs(*got->R()), std::vector<std::uint32_t>{300});
  EXPECT_EQ(f.up->calls, 0);

  auto big = NewQuery("big.test.", 7);
  const std::vector<dns::EdnsOption> pad{{12, std::vector<std::uint8_t>(1000, 0)}};
  big->Extra().push_back(dns::NewOPT(1232, pad));
  ASSERT_GT(big->Len(), 512u);
  // The entry goes under the key that GetMsgKey gives, so a hit shows that the spill path builds
  // the same bytes.
  f.put(*big, Reply(*big, {60}), now, now + 1h);
  auto bigGot = f.ask(std::make_shared<dns::Msg>(big->Copy()));
  ASSERT_TRUE(bigGot->R());
  EXPECT_EQ(answerTTLs(*bigGot->R()), std::vector<std::uint32_t>{60});
  EXPECT_EQ(f.up->calls, 0);
}

// Checks the registered preset and a step built from YAML through the type's own argument decoder;
// no query is run, so io is not turned.
TEST(CacheStep, RegistersTypeAndPreset) {
  asio::io_context io;
  RegisterCache({io.get_executor()});
  auto preset = core::GetPlugin(kDefaultCacheTag);
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->Type(), "cache");
  auto p = std::dynamic_pointer_cast<cachePlugin>(preset->GetPlugin());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetArgs().LazyCacheTTL, 0);
  auto* mem = dynamic_cast<tarnwick::cache::MemCache*>(p->Backend().get());
  ASSERT_TRUE(mem);
  const auto now = SysClock::now();
  // 5000 different keys go into a preset that holds 1024, so the backend cannot keep them all; its
  // length stays at the limit.
  for (int i = 0; i < 5000; ++i) mem->Store("k" + std::to_string(i), std::vector<std::uint8_t>{1}, now, now + 1h);
  EXPECT_EQ(mem->Len(), 1024u);

  auto info = core::GetTypeInfo("cache");
  ASSERT_TRUE(info);
  auto args = info->NewArgs();
  ASSERT_TRUE(args->Decode(YAML::Load("{size: 4096, lazy_cache_ttl: 10, cache_everything: true}")).Ok());
  auto made = info->NewPlugin(core::NewBP("cache_from_yaml", "cache"), args);
  ASSERT_TRUE(made) << made.error().Message();
  auto c = std::dynamic_pointer_cast<cachePlugin>(*made);
  EXPECT_EQ(c->GetArgs().Size, 4096);
  // The YAML names no reply TTL, so with lazy mode on the default 30 is filled in.
  EXPECT_EQ(c->GetArgs().LazyCacheReplyTTL, 30);
  EXPECT_TRUE(c->GetArgs().CacheEverything);
  // Without a Fixture the steps are shut down by hand, while io still exists.
  EXPECT_TRUE(p->Shutdown().Ok());
  EXPECT_TRUE(c->Shutdown().Ok());
}

}  // namespace
}  // namespace tarnwick::plugin::cache_step
