/*
 * Checks the TTL-clamping step on messages built in memory, with no network involved. Response
 * makes the message, Exec drives the step's coroutine to its end, and the tests then read the TTLs
 * back through the shared pointer they kept, so they rely on the step editing records in place.
 * The response must be set on the context before the step runs, since that is where the step finds
 * it. The last test goes through the type registry instead, from settings to a finished step.
 */
#include "plugin/ttl.h"

#include <gtest/gtest.h>

#include "support/chain.h"

namespace tarnwick::plugin {
namespace {

using testsupport::NewTrace;
using testsupport::RunSync;

// A response with one A record per TTL in the answer, one in the authority and one in the
// additional section, plus an OPT record whose TTL field holds EDNS0 flags.
dns::MsgPtr Response(const std::vector<std::uint32_t>& answer_ttls, std::uint32_t ns_ttl, std::uint32_t extra_ttl) {
  auto m = std::make_shared<dns::Msg>();
  for (auto t : answer_ttls) m->Answer().push_back(dns::NewA(dns::Name(), t, {192, 0, 2, 1}));
  m->Ns().push_back(dns::NewA(dns::Name(), ns_ttl, {192, 0, 2, 2}));
  m->Extra().push_back(dns::NewA(dns::Name(), extra_ttl, {192, 0, 2, 3}));
  // The OPT goes in last, so the tests can reach it with Extra().back() while Extra()[0] is the
  // ordinary record.
  m->Extra().push_back(dns::NewOPT(1232, {}, true));
  return m;
}

base::Error Exec(ttl::ttl& step, core::Context& qctx, const core::NodePtr& next) {
  return RunSync(step.Exec(base::Cancellation::Background(), qctx, next));
}

TEST(TTL, Clamps) {
  struct Case {
    std::uint32_t max, min;
    std::vector<std::uint32_t> in, want;
  };
  // A limit of zero is switched off, so {3600, 0} only cuts and {0, 300} only raises. With maximum
  // 100 and minimum 10, a TTL of 5 becomes 10, 50 stays and 500 becomes 100.
  const Case cases[] = {
      {3600, 0, {7200, 60, 3600}, {3600, 60, 3600}},
      {0, 300, {60, 7200, 300}, {300, 7200, 300}},
      {300, 600, {60, 450, 7200}, {600, 600, 600}},  // the minimum is applied last and wins
      {0, 0, {0, 7200}, {0, 7200}},
      {100, 10, {5, 50, 500}, {10, 50, 100}},
  };
  for (const auto& tc : cases) {
    ttl::Args args;
    args.MaximumTTL = tc.max;
    args.MinimalTTL = tc.min;
    auto step = ttl::newTTL(core::NewBP("ttl", "ttl"), args);
    auto qctx = testsupport::NewQueryContext();
    // The authority and additional records carry the first input TTL.
    auto r = Response(tc.in, tc.in[0], tc.in[0]);
    // Read before the run, because r is the object the step changes; a later read would compare
    // the value with itself.
    const std::uint32_t opt_ttl = r->Extra().back().ttl;
    qctx->SetResponse(r, core::ContextStatus::Responded);
    ASSERT_TRUE(Exec(*step, *qctx, nullptr).Ok());

    std::vector<std::uint32_t> got;
    for (const auto& rr : r->Answer()) got.push_back(rr.ttl);
    EXPECT_EQ(got, tc.want) << "max " << tc.max << " min " << tc.min;
    EXPECT_EQ(r->Ns()[0].ttl, tc.want[0]);
    EXPECT_EQ(r->Extra()[0].ttl, tc.want[0]);
    EXPECT_EQ(r->Extra().back().ttl, opt_ttl) << "OPT is left alone";
    EXPECT_EQ(qctx->Status(), core::ContextStatus::Responded);
  }
}

// A TTL with its top bit set is 0, never a huge TTL that the maximum then cuts down: the client
// sees 0, or the minimum when there is one.
TEST(TTL, TopBitTTLIsZeroUnderEveryClamp) {
  struct Case {
    std::uint32_t max, min, want;
  };
  // With {10, 60} the zero passes the maximum untouched and is then lifted to 60.
  const Case cases[] = {{3600, 0, 0}, {0, 30, 30}, {3600, 30, 30}, {0, 0, 0}, {10, 60, 60}};
  for (const auto& tc : cases) {
    for (std::uint32_t in : {0x80000000u, 0xffffffffu}) {
      ttl::Args args;
      args.MaximumTTL = tc.max;
      args.MinimalTTL = tc.min;
      auto step = ttl::newTTL(core::NewBP("ttl", "ttl"), args);
      auto qctx = testsupport::NewQueryContext();
      // The ordinary 7200 next to the top-bit record shows that zeroing is decided record by
      // record.
      auto r = Response({in, 7200}, in, in);
      const std::uint32_t opt_ttl = r->Extra().back().ttl;
      qctx->SetResponse(r, core::ContextStatus::Responded);
      ASSERT_TRUE(Exec(*step, *qctx, nullptr).Ok());
      // For {10, 60} the 7200 record is cut to 10 here and raised to 60 in the check below; for
      // {0, 30} it stays 7200.
      const std::uint32_t kept = tc.max != 0 ? std::min<std::uint32_t>(tc.max, 7200) : 7200;
      EXPECT_EQ(r->Answer()[0].ttl, tc.want) << "max " << tc.max << " min " << tc.min << " in " << in;
      EXPECT_EQ(r->Answer()[1].ttl, std::max(kept, tc.min)) << "max " << tc.max << " min " << tc.min;
      EXPECT_EQ(r->Ns()[0].ttl, tc.want);
      EXPECT_EQ(r->Extra()[0].ttl, tc.want);
      EXPECT_EQ(r->Extra().back().ttl, opt_ttl) << "OPT is left alone";
    }
  }
}

TEST(TTL, RunsNextWithOrWithoutResponse) {
  ttl::Args args;
  args.MaximumTTL = 10;
  args.MinimalTTL = 5;
  auto step = ttl::newTTL(core::NewBP("ttl", "ttl"), args);
  auto trace = NewTrace();
  auto next = core::WrapExecutable(std::make_shared<testsupport::TraceStep>("next", trace));

  // No response is set yet, so there is nothing to clamp, and the step must still pass control on.
  auto qctx = testsupport::NewQueryContext();
  ASSERT_TRUE(Exec(*step, *qctx, next).Ok());
  EXPECT_EQ(qctx->R(), nullptr);
  EXPECT_EQ(qctx->Status(), core::ContextStatus::WaitingResponse);
  EXPECT_EQ(*trace, std::vector<std::string>{"next"});

  auto boom = base::Error::New("later step failed");
  auto failing = core::WrapExecutable(std::make_shared<testsupport::TraceStep>("fail", trace, false, boom));
  // A TTL of 100 is over the maximum of 10, so reading 10 afterwards shows that a failing later
  // step does not undo or skip the clamp.
  qctx->SetResponse(Response({100}, 100, 100), core::ContextStatus::Responded);
  EXPECT_EQ(Exec(*step, *qctx, failing), boom);
  EXPECT_EQ(qctx->R()->Answer()[0].ttl, 10u) << "clamped before the next step ran";
}

TEST(TTL, RegisteredTypeBuildsFromSettings) {
  RegisterTTL();
  auto ti = core::GetTypeInfo("ttl");
  ASSERT_TRUE(ti);
  auto args = ti->NewArgs();
  ASSERT_TRUE(args);
  // One limit is quoted text and the other a plain number; both must decode into the integer
  // fields.
  ASSERT_TRUE(args->Decode(YAML::Load("{maximum_ttl: '3600', minimal_ttl: 30}")).Ok());
  auto p = ti->NewPlugin(core::NewBP("my_ttl", "ttl"), args);
  ASSERT_TRUE(p) << p.error().Message();
  auto step = std::dynamic_pointer_cast<ttl::ttl>(*p);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Tag(), "my_ttl");
  EXPECT_EQ(step->Type(), "ttl");
  EXPECT_EQ(step->GetArgs().MaximumTTL, 3600u);
  EXPECT_EQ(step->GetArgs().MinimalTTL, 30u);
  EXPECT_TRUE(step->Shutdown().Ok());

  // An unknown key has to be an error, or a misspelt limit would silently do nothing.
  EXPECT_FALSE(ti->NewArgs()->Decode(YAML::Load("{max_ttl: 1}")).Ok());

  // In this style the child starts the binary afresh and runs this test again up to the death
  // statement, so the registration at the top has happened there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RegisterTTL();
        RegisterTTL();
      },
      testing::ExitedWithCode(1), "duplicate plugin type \\[ttl\\]");
}

}  // namespace
}  // namespace tarnwick::plugin
