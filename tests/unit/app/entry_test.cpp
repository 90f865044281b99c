/*
 * Checks how command options become upstream settings and then a chain of steps. The tests follow
 * the layers: parseFastUpstream() reads one address, initFastForwardArgs() turns a list of them
 * into forward arguments, and initEntry() builds the whole chain or returns an error whose prefix
 * names the part that failed. Chains are inspected node by node through stepOf() and no query is
 * sent.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/steps.h"
#include "core/chain.h"
#include "core/plugin.h"
#include "plugin/cache.h"
#include "plugin/fast_forward.h"
#include "plugin/hosts.h"
#include "plugin/ttl.h"
#include "support/geo.h"

namespace tarnwick::app {
namespace {

TEST(ParseFastUpstream, AddressesAndQueryOptions) {
  struct Case {
    std::string text;
    std::string addr, dial, socks5;
    bool h3, pipeline;
    int idle;
  };
  const Case cases[] = {
      {"192.0.2.8", "udp://192.0.2.8", "", "", false, false, 0},
      {"tls://192.0.2.53:853?netaddr=192.0.2.1:853&keepalive=30", "tls://192.0.2.53:853", "192.0.2.1:853", "", false,
       false, 30},
      {"tcp://192.0.2.1?enable_pipeline=1", "tcp://192.0.2.1", "", "", false, false, 0},
      {"tcp://192.0.2.1?enable_pipeline=true&socks5=127.0.0.1:1080", "tcp://192.0.2.1", "", "127.0.0.1:1080", false,
       true, 0},
      {"https://192.0.2.1/dns-query?enable_http3=true&enable_http3=false", "https://192.0.2.1/dns-query", "", "", true,
       false, 0},
      {"[2001:db8::1]:53?keepalive=-1", "udp://[2001:db8::1]:53", "", "", false, false, -1},
  };
  Opt opt;
  opt.Insecure = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseFastUpstream(c.text, opt);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Addr, c.addr);
    EXPECT_EQ(u->DialAddr, c.dial);
    EXPECT_EQ(u->Socks5, c.socks5);
    EXPECT_EQ(u->EnableHTTP3, c.h3);
    EXPECT_EQ(u->EnablePipeline, c.pipeline);
    EXPECT_EQ(u->IdleTimeout, c.idle);
    // These four values do not come from the address text: the connection limit is fixed,
    // certificate checking follows opt.Insecure, and trust is assigned later, by position in the
    // list.
    EXPECT_EQ(u->MaxConns, 4);
    EXPECT_TRUE(u->InsecureSkipVerify);
    EXPECT_FALSE(u->Trusted);
    EXPECT_EQ(u->SoMark, 0);
  }
}

TEST(ParseFastUpstream, BadKeepaliveIsWrapped) {
  Opt opt;
  // The bad address is second and the message must quote that one, not the first.
  auto a = initFastForwardArgs({"192.0.2.1", "tcp://192.0.2.2?keepalive=abc"}, opt);
  ASSERT_FALSE(a);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // the message begins with this text.
  EXPECT_EQ(
      a.error().Message().rfind("invalid upstream address [tcp://192.0.2.2?keepalive=abc], invalid keepalive arg, ", 0),
      0u)
      << a.error().Message();
}

TEST(InitFastForwardArgs, OnlyTheFirstIsTrusted) {
  Opt opt;
  opt.CA = {"a.pem"};
  // Both addresses are plain and equal in form, so only their position can explain the difference
  // in trust.
  auto a = initFastForwardArgs({"192.0.2.1", "192.0.2.2"}, opt);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Upstream.size(), 2u);
  EXPECT_TRUE(a->Upstream[0].Trusted);
  EXPECT_FALSE(a->Upstream[1].Trusted);
  EXPECT_EQ(a->CA, opt.CA);
  EXPECT_EQ(a->Timeout, 0);
}

TEST(InitFastForwardArgs, AddressesThatCannotWorkAreRefused) {
  Opt opt;
  // Covers a missing host, ports on both sides of the valid range, and a dotted number that is no
  // IPv4 address and must not pass as a host name. In the last case the main address is fine and
  // the fault is in netaddr, which the message shows by naming the dial address.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"udp://", "missing host"},
      {"1.2.3.4:99999", "port 99999 is out of range 1..65535"},
      {"300.1.1.1", "host 300.1.1.1 is neither an IP address nor a host name"},
      {"udpme://1.2.3.4:0", "port 0 is out of range 1..65535"},
      {"tls://dns.test?netaddr=1.2.3.4:0", "dial address 1.2.3.4:0: port 0 is out of range 1..65535"},
  };
  for (const auto& c : cases) {
    // The second entry, so a check of the first alone would not see it.
    auto a = initFastForwardArgs({"192.0.2.1", c.text}, opt);
    ASSERT_FALSE(a) << c.text;
    // Compares the whole message, so a change of wording in the address check has to be made here
    // too.
    EXPECT_EQ(a.error().Message(), fmt::format("invalid upstream address [{}], {}", c.text, c.want));
  }
}

// The wrapped step of a chain node, as built from plain steps.
template <typename T>
std::shared_ptr<T> stepOf(const core::NodePtr& n) {
  auto w = std::dynamic_pointer_cast<core::ExecutableNodeWrapper>(n);
  // Also reached for a null node, so a chain that is too short fails the caller's check instead of
  // crashing here.
  if (!w) return nullptr;
  return std::dynamic_pointer_cast<T>(w->Wrapped());
}

TEST(InitEntry, OneUpstreamGroupIsForwardThenTTL) {
  boost::asio::io_context io;
  Opt opt;
  opt.Upstream = {"127.0.0.1:5300"};
  opt.MaxTTL = 3600;
  opt.MinTTL = 5;
  auto first = initEntry(opt, io.get_executor());
  ASSERT_TRUE(first) << first.error().Message();
  auto fwd = stepOf<plugin::fastForward>(*first);
  // Has to stop the test, as the next lines use the pointer.
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ(fwd->Tag(), "upstream");
  EXPECT_EQ(fwd->Type(), "fast_forward");
  auto second = (*first)->Next();
  auto ttl = stepOf<plugin::ttl::ttl>(second);
  ASSERT_NE(ttl, nullptr);
  EXPECT_EQ(ttl->Tag(), "ttl");
  EXPECT_EQ(ttl->GetArgs().MaximumTTL, 3600u);
  EXPECT_EQ(ttl->GetArgs().MinimalTTL, 5u);
  // The TTL step must be the last, with nothing following it.
  EXPECT_EQ(second->Next(), nullptr);
}

TEST(InitEntry, FrontStepOptionsAreRefusedUntilBuilt) {
  boost::asio::io_context io;
  Opt base;
  base.Upstream = {"127.0.0.1:5300"};
  Opt hosts = base, black = base;
  // The test writes neither this file nor black.txt, and each error must name the step that could
  // not be built. Given files that exist, CacheStandsBeforeForwarding gets both steps.
  hosts.Hosts = {"hosts.txt"};
  black.BlacklistDomain = {"black.txt"};
  for (const auto& [opt, prefix] :
       {std::pair{hosts, "failed to init hosts, "}, std::pair{black, "failed to init blacklist, "}}) {
    auto r = initEntry(opt, io.get_executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << r.error().Message();
  }
}

TEST(InitEntry, CacheStandsBeforeForwarding) {
  boost::asio::io_context io;
  Opt opt;
  opt.Upstream = {"127.0.0.1:5300"};
  // A size above zero asks for the cache step, and the lazy TTL must reach its arguments
  // unchanged.
  opt.CacheSize = 4096;
  opt.LazyCacheTTL = 86400;
  auto first = initEntry(opt, io.get_executor());
  ASSERT_TRUE(first) << first.error().Message();
  auto c = stepOf<plugin::cache_step::cachePlugin>(*first);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Tag(), "cache");
  EXPECT_EQ(c->Type(), "cache");
  EXPECT_EQ(c->GetArgs().Size, 4096);
  EXPECT_EQ(c->GetArgs().LazyCacheTTL, 86400);
  // Not set through the options above, so this value and the next are what initEntry() fills in by
  // itself.
  EXPECT_EQ(c->GetArgs().LazyCacheReplyTTL, 30);
  EXPECT_TRUE(c->GetArgs().CacheEverything);
  EXPECT_NE(stepOf<plugin::fastForward>((*first)->Next()), nullptr);
  // The test holds the chain on its own, so it shuts down each cache step it was given.
  c->Shutdown();

  // With hosts and a blacklist: hosts, blacklist, cache, forward, TTL.
  testsupport::TempDir dir;
  Opt all = opt;
  // Another size and no lazy TTL: the cache step is there without lazy caching too.
  all.CacheSize = 1024;
  all.LazyCacheTTL = 0;
  all.Hosts = {dir.Write("hosts.txt", "h.example 192.0.2.1\n")};
  all.BlacklistDomain = {dir.Write("black.txt", "b.example\n")};
  auto chain = initEntry(all, io.get_executor());
  ASSERT_TRUE(chain) << chain.error().Message();
  auto n = *chain;
  EXPECT_NE(stepOf<plugin::hosts::hostsPlugin>(n), nullptr);
  n = n->Next();
  EXPECT_NE(stepOf<blackList>(n), nullptr);
  n = n->Next();
  // Stops the test on a wrong node, because the next line calls through the result.
  ASSERT_NE(stepOf<plugin::cache_step::cachePlugin>(n), nullptr);
  stepOf<plugin::cache_step::cachePlugin>(n)->Shutdown();
  n = n->Next();
  EXPECT_NE(stepOf<plugin::fastForward>(n), nullptr);
  n = n->Next();
  EXPECT_NE(stepOf<plugin::ttl::ttl>(n), nullptr);
  EXPECT_EQ(n->Next(), nullptr);

  // The lazy TTL of 86400 is still set in opt, so this also shows that it does not bring in a
  // cache without a size.
  opt.CacheSize = 0;
  first = initEntry(opt, io.get_executor());
  ASSERT_TRUE(first);
  EXPECT_NE(stepOf<plugin::fastForward>(*first), nullptr) << "--cache 0 alone adds no cache";

  // A Redis URL alone still asks for the cache step; a bad one fails it.
  opt.RedisCache = "http://127.0.0.1:6379";
  // The size is still 0 here, so an error from the cache step proves that the URL alone made
  // initEntry() try to build it.
  auto r = initEntry(opt, io.get_executor());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to init cache, invalid redis url, redis: "))
      << r.error().Message();
}

TEST(InitEntry, Errors) {
  boost::asio::io_context io;
  struct Case {
    std::vector<std::string> up, local, remote;
    std::string prefix;
  };
  // The first two cases separate an address that parses but cannot be set up from one that does
  // not parse. In the others the plain group is empty: one side alone is reported as the other
  // side missing, and both sides without any list file leave no rule to split by.
  const Case cases[] = {
      {{"quic://192.0.2.1"}, {}, {}, "failed to init upstream, "},
      {{"tcp://192.0.2.1?keepalive=x"}, {}, {}, "failed to parse upstream, invalid upstream address"},
      {{}, {}, {"192.0.2.1"}, "missing local upstream"},
      {{}, {"192.0.2.1"}, {}, "missing remote upstream"},
      {{}, {"192.0.2.1"}, {"192.0.2.2"}, "unsupported diversion mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Starts from empty options each time, so nothing carries over from the case before.
    Opt opt;
    opt.Upstream = c.up;
    opt.LocalUpstream = c.local;
    opt.RemoteUpstream = c.remote;
    auto r = initEntry(opt, io.get_executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
  }
}

}  // namespace
}  // namespace tarnwick::app
