/*
 * Checks the steps that stand ahead of forwarding: loading domain lists from files, the blacklist
 * step that answers a listed name itself, and the chain that initEntry builds from the options.
 * Tests write their lists into a temporary directory, run a step or chain to its end with RunSync,
 * and read the outcome from the query context. Chain order is checked both by walking Next() from
 * the head and by sending queries through it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/entry.h"
#include "app/lists.h"
#include "app/steps.h"
#include "plugin/fast_forward.h"
#include "plugin/hosts.h"
#include "plugin/ttl.h"
#include "support/chain.h"
#include "support/geo.h"

namespace tarnwick::app {
namespace {

using testsupport::SharedQuery;

// A node holds its step inside a wrapper, so two casts are needed: node to wrapper, then wrapped
// step to T. A null node or a failed cast gives null, so comparing with nullptr checks presence
// and type at once.
template <typename T>
std::shared_ptr<T> stepOf(const core::NodePtr& n) {
  auto w = std::dynamic_pointer_cast<core::ExecutableNodeWrapper>(n);
  return w ? std::dynamic_pointer_cast<T>(w->Wrapped()) : nullptr;
}

std::shared_ptr<blackList> newBlackList(const std::vector<std::string>& files) {
  auto m = loadDomainMatcher(files);
  EXPECT_TRUE(m) << (m ? "" : m.error().Message());
  return std::make_shared<blackList>(matcher::msg_matcher::NewQNameMatcher(*m));
}

TEST(LoadDomainMatcher, PrefixesEveryEntry) {
  testsupport::TempDir dir;
  const std::string txt = dir.Write("black.txt", "domain:ads.example\nkeyword:track\n");
  const std::string geo = dir.Write("geosite.dat", testsupport::SmallGeoSite());
  // The second entry picks a category of the geosite file with the text after the path's colon.
  auto m = loadDomainMatcher(std::vector<std::string>{txt, geo + ":cn@ads"});
  ASSERT_TRUE(m) << m.error().Message();
  // Len counts the rules of both entries together: two lines of text plus five from the geosite
  // selection.
  EXPECT_EQ((*m)->Len(), 2u + 5u);
  EXPECT_TRUE((*m)->Match("x.ads.example"));
  EXPECT_TRUE((*m)->Match("a.cn.example"));

  // An entry is always a file: an inline rule is read as a path.
  auto inline_ = loadDomainMatcher(std::vector<std::string>{"domain:example.com"});
  // With the prefix the entry is ext:domain:example.com; what stands before the next colon is
  // taken as the file name, so the open fails on "domain".
  ASSERT_FALSE(inline_);
  EXPECT_TRUE(inline_.error().Message().starts_with("failed to load entry ext:domain:example.com: open domain: "))
      << inline_.error().Message();
  EXPECT_EQ(addFilePrefix(std::vector<std::string>{"a", "b:c"}), (std::vector<std::string>{"ext:a", "ext:b:c"}));
}

TEST(BlackList, RejectsListedNames) {
  testsupport::TempDir dir;
  auto step = newBlackList({dir.Write("black.txt", "domain:blocked.example\n")});
  auto trace = testsupport::NewTrace();
  // Writes its name to the trace whenever it is reached, which shows whether the blacklist passed
  // a query on.
  auto next = core::WrapExecutable(std::make_shared<testsupport::TraceStep>("next", trace));

  // A mixed-case subdomain must still match the lower-case rule; the distinctive id shows that the
  // reply takes it from the query.
  auto q = SharedQuery("A.Blocked.Example.", dns::TypeA, 0xbeef);
  auto qctx = core::Context::NewContext(q, nullptr);
  ASSERT_TRUE(testsupport::RunSync(step->Exec(base::Cancellation::Background(), *qctx, next)).Ok());
  // A rejection ends the chain, so the next step must not have run.
  EXPECT_TRUE(trace->empty());
  EXPECT_EQ(qctx->Status(), core::ContextStatus::Rejected);
  ASSERT_TRUE(qctx->R());
  const dns::Msg& r = *qctx->R();
  EXPECT_EQ(r.hdr.rcode, dns::RcodeNameError);
  EXPECT_EQ(r.hdr.id, 0xbeef);
  EXPECT_TRUE(r.hdr.response);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0], q->question[0]);
  EXPECT_TRUE(r.Answer().empty());

  // blocked.example.org only begins with the listed name, and matching works from the end of the
  // name.
  for (auto pass : {SharedQuery("blocked.example.org", dns::TypeA), SharedQuery(".", dns::TypeNS)}) {
    auto c = core::Context::NewContext(pass, nullptr);
    ASSERT_TRUE(testsupport::RunSync(step->Exec(base::Cancellation::Background(), *c, next)).Ok());
    EXPECT_EQ(c->R(), nullptr);
  }
  // A query without a question is never blacklisted.
  auto empty = SharedQuery("blocked.example", dns::TypeA);
  empty->question.clear();
  auto c = core::Context::NewContext(empty, nullptr);
  ASSERT_TRUE(testsupport::RunSync(step->Exec(base::Cancellation::Background(), *c, next)).Ok());
  EXPECT_EQ(c->R(), nullptr);
  // Two passes from the loop and one for the empty question; the rejected query left no entry.
  EXPECT_EQ(*trace, (std::vector<std::string>{"next", "next", "next"}));
}

TEST(InitEntry, FrontStepsComeFirst) {
  testsupport::TempDir dir;
  boost::asio::io_context io;
  Opt opt;
  opt.Upstream = {"127.0.0.1:5300"};
  opt.Hosts = {dir.Write("hosts.txt", "both.example 192.0.2.1\n")};
  // The name is in both lists, so the order of the steps decides who answers.
  opt.BlacklistDomain = {dir.Write("black.txt", "both.example\n")};
  auto first = initEntry(opt, io.get_executor());
  ASSERT_TRUE(first) << first.error().Message();
  auto hosts = stepOf<plugin::hosts::hostsPlugin>(*first);
  ASSERT_NE(hosts, nullptr);
  EXPECT_EQ(hosts->Tag(), "hosts");
  EXPECT_EQ(hosts->Type(), "hosts");
  auto n2 = (*first)->Next();
  EXPECT_NE(stepOf<blackList>(n2), nullptr);
  auto n3 = n2->Next();
  ASSERT_NE(stepOf<plugin::fastForward>(n3), nullptr);
  EXPECT_EQ(stepOf<plugin::fastForward>(n3)->Tag(), "upstream");
  auto n4 = n3->Next();
  EXPECT_NE(stepOf<plugin::ttl::ttl>(n4), nullptr);
  EXPECT_EQ(n4->Next(), nullptr);

  // A name in both: A from the hosts file, MX refused by the blacklist; neither reaches forwarding.
  auto a = core::Context::NewContext(SharedQuery("both.example", dns::TypeA), nullptr);
  ASSERT_TRUE(testsupport::RunSync(core::ExecChainNode(base::Cancellation::Background(), *a, *first)).Ok());
  EXPECT_EQ(a->Status(), core::ContextStatus::Responded);
  EXPECT_EQ(a->R()->Answer().size(), 1u);
  // The hosts file has only an IPv4 address for the name, so MX passes the hosts step and meets
  // the blacklist.
  auto mx = core::Context::NewContext(SharedQuery("both.example", dns::TypeMX), nullptr);
  ASSERT_TRUE(testsupport::RunSync(core::ExecChainNode(base::Cancellation::Background(), *mx, *first)).Ok());
  EXPECT_EQ(mx->Status(), core::ContextStatus::Rejected);
  EXPECT_EQ(mx->R()->hdr.rcode, dns::RcodeNameError);
}

TEST(InitEntry, FrontStepErrors) {
  testsupport::TempDir dir;
  boost::asio::io_context io;
  const std::string badHosts = dir.Write("hosts.txt", "\texample.com\t192.0.2.1\n");
  const std::string badBlack = dir.Write("black.txt", "ok.example\nnope:x\n");
  const std::string geo = dir.Write("geosite.dat", testsupport::SmallGeoSite());
  struct Case {
    std::vector<std::string> hosts, black;
    std::string err;
  };
  // Each message is built from outside in: the step that failed, the entry with its ext: prefix,
  // then the cause.
  const Case cases[] = {
      {{badHosts}, {}, "failed to init hosts, failed to load entry ext:" + badHosts + ": line 1: no valid ip"},
      {{},
       {badBlack},
       "failed to init blacklist, failed to load entry ext:" + badBlack + ": line 2: unsupported match type [nope]"},
      {{},
       {geo + ":nothere"},
       "failed to init blacklist, failed to load entry ext:" + geo + ":nothere: can not find category nothere in " +
           geo},
  };
  for (const auto& tc : cases) {
    Opt opt;
    opt.Upstream = {"127.0.0.1:5300"};
    opt.Hosts = tc.hosts;
    opt.BlacklistDomain = tc.black;
    auto r = initEntry(opt, io.get_executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.err);
  }
}

}  // namespace
}  // namespace tarnwick::app
