/*
 * Builds chains with initEntry() from local and remote upstream groups plus list files, then
 * inspects the nodes instead of resolving names through them. The fixture supplies valid upstreams
 * and small list files, and each test adds the options that select a mode. Helpers unwrap nodes,
 * turn a chain into words and evaluate a condition on a query. The tests cover the node order per
 * mode, the conditions, the filter on local answers, the fallback delay and the error texts.
 */
#include "app/diversion.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/entry.h"
#include "app/steps.h"
#include "plugin/fast_forward.h"
#include "plugin/ttl.h"
#include "seq/fallback.h"
#include "support/chain.h"
#include "support/geo.h"

namespace tarnwick::app {
namespace {

// Gives null for a null node, for a node that is not a wrapper and for a wrapped step of another
// type, so callers can pass Next() at a chain's end without a check.
template <typename T>
std::shared_ptr<T> stepOf(const core::NodePtr& n) {
  auto w = std::dynamic_pointer_cast<core::ExecutableNodeWrapper>(n);
  return w ? std::dynamic_pointer_cast<T>(w->Wrapped()) : nullptr;
}

// One word per chain node: "if:<tag>" for a conditional whose branch is a forward step then end,
// the tag of a plain forward step, "fallback", "ttl".
std::vector<std::string> describe(core::NodePtr n) {
  std::vector<std::string> out;
  // Follows only the main line through Next(). Of a conditional's branch just the first two nodes
  // are looked at, and the two sides of a fallback not at all.
  for (; n; n = n->Next()) {
    if (auto in = std::dynamic_pointer_cast<seq::IfNode>(n)) {
      auto fwd = stepOf<plugin::fastForward>(in->ExecutableNode);
      const bool ends = fwd && stepOf<end>(in->ExecutableNode->Next()) != nullptr;
      // An unexpected branch or node becomes a word with a question mark, so it shows up in the
      // failed comparison instead of being passed over.
      out.push_back(ends ? "if:" + fwd->Tag() : "if:?");
    } else if (auto f = stepOf<plugin::fastForward>(n)) {
      out.push_back(f->Tag());
    } else if (stepOf<seq::FallbackNode>(n)) {
      out.push_back("fallback");
    } else if (stepOf<plugin::ttl::ttl>(n)) {
      out.push_back("ttl");
    } else {
      out.push_back("?");
    }
  }
  return out;
}

bool matches(const core::MatcherPtr& m, const dns::MsgPtr& q) {
  auto qctx = core::Context::NewContext(q, nullptr);
  auto got = testsupport::RunSync(m->Match(base::Cancellation::Background(), *qctx));
  // A matcher that fails is reported here. Otherwise the false returned for it would satisfy an
  // EXPECT_FALSE in the caller.
  EXPECT_TRUE(got);
  return got && *got;
}

class Diversion : public ::testing::Test {
 protected:
  // Sets the two groups and no list file. That is not enough for a chain: initEntry() refuses it
  // as an unsupported mode, so tests must add files.
  Opt opt() const {
    Opt o;
    o.LocalUpstream = {"127.0.0.1:5301"};
    o.RemoteUpstream = {"127.0.0.1:5302", "127.0.0.1:5303"};
    return o;
  }
  // Must stay ahead of the file members, whose initialisers write into it. Each test gets its own
  // fixture object, and with it a new directory.
  testsupport::TempDir dir;
  // The second range lies inside the first, so the list is also loaded with overlapping entries.
  const std::string ipFile = dir.Write("ip.txt", "10.0.0.0/8\n10.1.0.0/16\n");
  const std::string localDomain = dir.Write("local.txt", "domain:local.test\n");
  const std::string remoteDomain = dir.Write("remote.txt", "domain:remote.test\n");
  // Only lends its executor to initEntry(); the tests do not run it.
  boost::asio::io_context io;
};

TEST_F(Diversion, ModesAndNodeOrder) {
  struct Case {
    bool ip, local, remote;
    std::vector<std::string> want;
  };
  // With an IP list the chain ends in a type condition, a fallback between the groups and the TTL
  // step, and each domain list puts a conditional in front. So all three lists give local domains,
  // remote domains, query type, fallback, TTL. Without an IP list, the group that has no domain
  // list becomes the plain default step.
  const Case cases[] = {
      {true, false, false, {"if:local_upstream", "fallback", "ttl"}},
      {true, true, true, {"if:local_upstream", "if:remote_upstream", "if:local_upstream", "fallback", "ttl"}},
      {true, false, true, {"if:remote_upstream", "if:local_upstream", "fallback", "ttl"}},
      {false, true, false, {"if:local_upstream", "remote_upstream", "ttl"}},
      {false, false, true, {"if:remote_upstream", "local_upstream", "ttl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ip << c.local << c.remote);
    Opt o = opt();
    if (c.ip) o.LocalIP = {ipFile};
    if (c.local) o.LocalDomain = {localDomain};
    if (c.remote) o.RemoteDomain = {remoteDomain};
    auto first = initEntry(o, io.get_executor());
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(describe(*first), c.want);
  }
}

TEST_F(Diversion, ConditionsOfTheIPSplit) {
  Opt o = opt();
  o.LocalIP = {ipFile};
  o.LocalDomain = {localDomain};
  o.RemoteDomain = {remoteDomain};
  auto first = initEntry(o, io.get_executor());
  ASSERT_TRUE(first) << first.error().Message();
  // With all three lists set, the first three nodes are the local domain, remote domain and query
  // type conditionals, in this order.
  auto localIf = std::dynamic_pointer_cast<seq::IfNode>(*first);
  auto remoteIf = std::dynamic_pointer_cast<seq::IfNode>(localIf->Next());
  auto typeIf = std::dynamic_pointer_cast<seq::IfNode>(remoteIf->Next());
  ASSERT_TRUE(localIf && remoteIf && typeIf);

  using testsupport::SharedQuery;
  // The list holds local.test in lower case, so this needs both a subdomain match and a comparison
  // that ignores case.
  EXPECT_TRUE(matches(localIf->ConditionMatcher, SharedQuery("WWW.Local.Test.", dns::TypeA)));
  EXPECT_FALSE(matches(localIf->ConditionMatcher, SharedQuery("www.remote.test.", dns::TypeA)));
  // Asked with AAAA to show that a domain condition does not depend on the query type.
  EXPECT_TRUE(matches(remoteIf->ConditionMatcher, SharedQuery("www.remote.test.", dns::TypeAAAA)));
  // The type condition holds for everything but A and AAAA.
  EXPECT_FALSE(matches(typeIf->ConditionMatcher, SharedQuery("x.test.", dns::TypeA)));
  EXPECT_FALSE(matches(typeIf->ConditionMatcher, SharedQuery("x.test.", dns::TypeAAAA)));
  EXPECT_TRUE(matches(typeIf->ConditionMatcher, SharedQuery("x.test.", dns::TypeMX)));

  // One forward object per group, in a wrapper node of its own at each place.
  auto fb = stepOf<seq::FallbackNode>(typeIf->Next());
  ASSERT_TRUE(fb);
  auto localAtIf = stepOf<plugin::fastForward>(localIf->ExecutableNode);
  auto localAtType = stepOf<plugin::fastForward>(typeIf->ExecutableNode);
  auto localInRace = stepOf<plugin::fastForward>(fb->Primary());
  // Comparing the pointers shows that the object itself is shared, not just an equal copy. The
  // nodes around it must differ, because each has its own successor: end after the conditional,
  // the address filter in the race.
  EXPECT_EQ(localAtIf, localAtType);
  EXPECT_EQ(localAtIf, localInRace);
  EXPECT_NE(localIf->ExecutableNode, typeIf->ExecutableNode);
  auto remoteInRace = stepOf<plugin::fastForward>(fb->Secondary());
  // Without this check, two null results would make the next comparison pass.
  ASSERT_TRUE(remoteInRace);
  EXPECT_EQ(remoteInRace, stepOf<plugin::fastForward>(remoteIf->ExecutableNode));
  EXPECT_EQ(remoteInRace->Tag(), "remote_upstream");
  // Remote answers pass unfiltered: no conditional follows this step, unlike on the local side.
  EXPECT_EQ(fb->Secondary()->Next(), nullptr);
  EXPECT_TRUE(fb->AlwaysStandby());
  EXPECT_EQ(fb->Tracker(), nullptr);
}

TEST_F(Diversion, RaceDropsLocalAnswersWithoutLocalAddress) {
  Opt o = opt();
  o.LocalIP = {ipFile};
  auto first = initEntry(o, io.get_executor());
  ASSERT_TRUE(first) << first.error().Message();
  // With only the IP list set, the type conditional comes first and the fallback second.
  auto fb = stepOf<seq::FallbackNode>((*first)->Next());
  ASSERT_TRUE(fb);
  // After the local forward step: a conditional that drops the answer unless it holds a local
  // address, and nothing after it.
  auto drop = std::dynamic_pointer_cast<seq::IfNode>(fb->Primary()->Next());
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->Next(), nullptr);
  ASSERT_TRUE(stepOf<dropResponse>(drop->ExecutableNode));

  struct Case {
    const char* what;
    std::vector<std::array<std::uint8_t, 4>> addrs;
    std::uint8_t rcode;
    bool kept;
  };
  const Case cases[] = {
      {"local address", {{10, 1, 2, 3}}, dns::RcodeSuccess, true},
      {"one local among others", {{1, 1, 1, 1}, {10, 9, 9, 9}}, dns::RcodeSuccess, true},
      {"outside only", {{1, 1, 1, 1}}, dns::RcodeSuccess, false},
      {"nxdomain without records", {}, dns::RcodeNameError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = testsupport::SharedQuery("x.test.", dns::TypeA);
    auto qctx = core::Context::NewContext(q, nullptr);
    auto r = std::make_shared<dns::Msg>();
    r->SetRcode(*q, c.rcode);
    for (const auto& a : c.addrs) r->Answer().push_back(dns::NewA(q->question.front().name, 60, a));
    // Puts the answer in place as if the local forward step had just produced it; the chain is
    // then run from the filter on, so no upstream is contacted.
    qctx->SetResponse(r, core::ContextStatus::Responded);
    ASSERT_TRUE(testsupport::RunSync(core::ExecChainNode(base::Cancellation::Background(), *qctx, drop)).Ok());
    EXPECT_EQ(qctx->R() != nullptr, c.kept);
    EXPECT_EQ(qctx->Status(), c.kept ? core::ContextStatus::Responded : core::ContextStatus::Dropped);
  }
}

TEST_F(Diversion, LatencyWindow) {
  // Zero and negative values give the default of 50 ms. Positive values are taken as milliseconds
  // unchanged, even one as small as 1.
  for (auto [latency, want] : {std::pair{0, 50}, std::pair{-20, 50}, std::pair{1, 1}, std::pair{120, 120}}) {
    SCOPED_TRACE(latency);
    Opt o = opt();
    o.LocalIP = {ipFile};
    o.LocalLatency = latency;
    auto first = initEntry(o, io.get_executor());
    ASSERT_TRUE(first) << first.error().Message();
    auto fb = stepOf<seq::FallbackNode>((*first)->Next());
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->FastFallbackDuration(), std::chrono::milliseconds(want));
  }
}

TEST_F(Diversion, Errors) {
  // Creates x in the test's directory and then names x.missing beside it, a path where no file
  // exists.
  const std::string missing = dir.Write("x", "") + ".missing";
  struct Case {
    std::function<void(Opt&)> set;
    std::string prefix;
  };
  // Each case spoils the valid options from opt(). A bad keepalive already fails when the address
  // is parsed, while the quic addresses get through parsing and fail at init. The bad remote
  // address stands second, so checking the first alone would miss it. The last two cases have
  // valid upstreams but a set of lists that fits no mode: none at all, or both domain lists
  // without an IP list.
  const Case cases[] = {
      {[](Opt& o) { o.LocalUpstream.clear(); }, "missing local upstream"},
      // Before any file is read.
      {[&](Opt& o) { o.RemoteUpstream.clear(), o.LocalIP = {missing}; }, "missing remote upstream"},
      {[](Opt& o) { o.LocalUpstream = {"tcp://192.0.2.1?keepalive=x"}; },
       "failed to parse local upstream, invalid upstream address [tcp://192.0.2.1?keepalive=x], "},
      {[](Opt& o) {
         o.RemoteUpstream = {"192.0.2.1", "tcp://192.0.2.1?keepalive=x"};
       },
       "failed to parse remote upstream, invalid upstream address [tcp://192.0.2.1?keepalive=x], "},
      {[](Opt& o) { o.LocalUpstream = {"quic://192.0.2.1"}; }, "failed to init local upstream, "},
      {[](Opt& o) { o.RemoteUpstream = {"quic://192.0.2.1"}; }, "failed to init remote upstream, "},
      {[&](Opt& o) { o.LocalIP = {missing}; }, "failed to load local ip file, failed to load ip file "},
      {[&](Opt& o) { o.LocalDomain = {missing}; }, "failed to load local domain file, "},
      {[&](Opt& o) { o.LocalIP = {ipFile}, o.RemoteDomain = {missing}; }, "failed to load remote domain file, "},
      {[](Opt&) {}, "unsupported diversion mode"},
      {[&](Opt& o) { o.LocalDomain = {localDomain}, o.RemoteDomain = {remoteDomain}; }, "unsupported diversion mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Opt o = opt();
    c.set(o);
    auto r = initEntry(o, io.get_executor());
    ASSERT_FALSE(r);
    // Only the start is compared, because the rest comes from the underlying error and can hold
    // the temporary path.
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
  }
}

}  // namespace
}  // namespace tarnwick::app
