/*
 * Checks the step that answers address queries from a fixed table, starting with its parser and
 * ending at the type registry. An entry is a name rule followed by addresses: ParseIPs turns the
 * addresses into IPv4 and IPv6 lists, the matcher stores them under the rule, and LookupMsg builds
 * a reply from them. A null reply means the table does not apply, and Exec then runs the next
 * step; a reply ends the chain. Entries may also name a text file or a geosite list.
 */
#include "plugin/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/ttl.h"
#include "matcher/domain_load.h"
#include "support/chain.h"
#include "support/geo.h"

namespace tarnwick::plugin::hosts {
namespace {

using testsupport::SharedQuery;

// Reports a failed build and returns null, since a fatal assertion cannot be used in a function
// that returns a value. Callers have to check the pointer before using it.
std::shared_ptr<hostsPlugin> build(const std::vector<std::string>& entries) {
  Args args;
  args.Hosts = entries;
  auto p = newHostsContainer(core::NewBP("hosts", "hosts"), args);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? *p : nullptr;
}

// Keeps the order of the answer section, so the comparisons below also check the order of the
// addresses. Records of other types are skipped.
std::vector<std::string> addrs(const dns::Msg& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.Answer()) {
    if (auto a = dns::AAddr(rr)) out.push_back(boost::asio::ip::address_v4(*a).to_string());
    if (auto a = dns::AAAAAddr(rr)) out.push_back(boost::asio::ip::address_v6(*a).to_string());
  }
  return out;
}

TEST(Hosts, ParseIPs) {
  struct Case {
    const char* in;
    std::vector<std::string> v4, v6;
    std::string err;
  };
  const Case cases[] = {
      {"192.0.2.1 192.0.2.2", {"192.0.2.1", "192.0.2.2"}, {}, ""},
      {"  2001:db8::1   192.0.2.1 ", {"192.0.2.1"}, {"2001:db8::1"}, ""},
      {"::ffff:192.0.2.1", {}, {"::ffff:192.0.2.1"}, ""},
      {"fe80::1%eth0", {}, {"fe80::1"}, ""},
      {"", {}, {}, "no valid ip"},
      {"   ", {}, {}, "no valid ip"},
      {"192.0.2.300", {}, {}, "invalid ip addr 192.0.2.300, invalid IP address syntax"},
      {"192.0.2.01", {}, {}, "invalid ip addr 192.0.2.01, invalid IP address syntax"},
      {"192.0.2", {}, {}, "invalid ip addr 192.0.2, invalid IP address syntax"},
      {"192.0.2.1 example.com", {}, {}, "invalid ip addr example.com, invalid IP address syntax"},
  };
  for (const auto& tc : cases) {
    auto r = ParseIPs(tc.in);
    // An empty err marks a case that has to parse; the others stop here because they have no lists
    // to compare.
    if (!tc.err.empty()) {
      ASSERT_FALSE(r) << tc.in;
      EXPECT_EQ(r.error().Message(), tc.err);
      continue;
    }
    ASSERT_TRUE(r) << tc.in << ": " << r.error().Message();
    std::vector<std::string> v4, v6;
    for (const auto& a : (*r)->IPv4) v4.push_back(a.to_string());
    for (const auto& a : (*r)->IPv6) v6.push_back(a.to_string());
    EXPECT_EQ(v4, tc.v4) << tc.in;
    EXPECT_EQ(v6, tc.v6) << tc.in;
  }
}

TEST(Hosts, FileLines) {
  const matcher::domain::ProcessAttrFunc<IPsPtr> parse = ParseIPs;
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"example.com 192.0.2.1 2001:db8::1", ""},
      {"  domain:example.com   192.0.2.1  # home", ""},
      {"example.com", "line 1: no valid ip"},
      {"example.com\t192.0.2.1", "line 1: no valid ip"},
      {"# hosts\nexample.com 192.0.2.300", "line 2: invalid ip addr 192.0.2.300, invalid IP address syntax"},
      {"192.0.2.1 example.com", "line 1: invalid ip addr example.com, invalid IP address syntax"},
      {"example.com 192.0.2.1\tlocal", "line 1: invalid ip addr 192.0.2.1\tlocal, invalid IP address syntax"},
      {"nope:example.com 192.0.2.1", "line 1: unsupported match type [nope]"},
      // A name that no query can carry, and a rule without a name.
      {"ok.example 192.0.2.1\n" + std::string(300, 'a') + ".example 192.0.2.1",
       "line 2: label of 300 bytes in \"" + std::string(64, 'a') + "...\": the limit is 63"},
      {"full: 192.0.2.1", "line 1: empty rule \"full:\""},
  };
  for (const auto& tc : cases) {
    // A new matcher for every case, so rules loaded by one cannot affect the next.
    matcher::domain::MixMatcher<IPsPtr> m;
    EXPECT_EQ(matcher::domain::LoadFromTextReader<IPsPtr>(m, tc.text, parse).Message(), tc.err) << tc.text;
  }
  matcher::domain::MixMatcher<IPsPtr> m;
  ASSERT_TRUE(matcher::domain::LoadFromTextReader<IPsPtr>(m, "example.com 192.0.2.1 2001:db8::1", parse).Ok());
  // The rule was written in lower case without a final dot, so this lookup shows that neither
  // makes a difference.
  const IPsPtr* v = m.Match("EXAMPLE.com.");
  // Two checks: the pointer is null when no rule matches, and the value behind it may itself be
  // null.
  ASSERT_TRUE(v && *v);
  ASSERT_EQ((*v)->IPv4.size(), 1u);
  EXPECT_EQ((*v)->IPv4[0].to_string(), "192.0.2.1");
  ASSERT_EQ((*v)->IPv6.size(), 1u);
  EXPECT_EQ((*v)->IPv6[0].to_string(), "2001:db8::1");
}

TEST(Hosts, LookupMsg) {
  // A bare name works as a full rule and covers only itself, while domain: also covers the names
  // below it. The repeated and mapped names are there for the replacement and address family cases
  // further down.
  auto p = build({"example.com 192.0.2.1 192.0.2.2", "v6.example 2001:db8::1 2001:db8::2",
                  "domain:sub.example 192.0.2.3", "full:a.both.example 192.0.2.9", "domain:both.example 192.0.2.1",
                  "twice.example 192.0.2.1", "twice.example 2001:db8::1", "mapped.example ::ffff:192.0.2.1"});
  ASSERT_TRUE(p);
  const Hosts& h = p->Table();

  auto q = SharedQuery("Example.COM.", dns::TypeA, 0x1234);
  // Set so that the check on the reply can tell a copied flag from a default one.
  q->hdr.checking_disabled = true;
  auto r = h.LookupMsg(*q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.id, 0x1234);
  EXPECT_TRUE(r->hdr.response);
  EXPECT_TRUE(r->hdr.recursion_desired);
  EXPECT_TRUE(r->hdr.checking_disabled);
  EXPECT_TRUE(r->hdr.recursion_available);
  EXPECT_FALSE(r->hdr.authoritative);
  EXPECT_EQ(r->hdr.rcode, dns::RcodeSuccess);
  ASSERT_EQ(r->question.size(), 1u);
  EXPECT_EQ(r->question[0], q->question[0]);
  EXPECT_EQ(addrs(*r), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  for (const auto& rr : r->Answer()) {
    EXPECT_EQ(rr.name.String(), "Example.COM.") << "owner as the query wrote it";
    EXPECT_EQ(rr.ttl, 3600u);
    EXPECT_EQ(rr.klass, dns::ClassINET);
  }
  EXPECT_TRUE(r->Ns().empty());
  EXPECT_TRUE(r->Extra().empty());

  // AAAA for a name with IPv4 only: NOERROR, no data, the SOA in the authority section.
  auto q6 = SharedQuery("example.com", dns::TypeAAAA, 7);
  auto r6 = h.LookupMsg(*q6);
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->hdr.rcode, dns::RcodeSuccess);
  EXPECT_TRUE(r6->Answer().empty());
  ASSERT_EQ(r6->Ns().size(), 1u);
  EXPECT_EQ(r6->Ns()[0], dns::FakeSOA(q6->question[0].name));
  EXPECT_EQ(r6->Ns()[0].ttl, 300u);

  // An empty want means that the name is known but has no address of that family: the answer is
  // empty and one SOA stands in the authority section. For twice.example the second entry replaces
  // the first instead of joining it, so AAAA finds 2001:db8::1 and A finds nothing.
  struct Case {
    std::string name;
    std::uint16_t qtype;
    std::vector<std::string> want;  // empty: the SOA reply
  };
  const Case cases[] = {
      {"v6.example", dns::TypeAAAA, {"2001:db8::1", "2001:db8::2"}},
      {"a.b.sub.example", dns::TypeA, {"192.0.2.3"}},
      {"a.both.example", dns::TypeA, {"192.0.2.9"}},  // full beats domain
      {"b.both.example", dns::TypeA, {"192.0.2.1"}},
      {"twice.example", dns::TypeA, {}},  // the later line replaced the earlier one
      {"twice.example", dns::TypeAAAA, {"2001:db8::1"}},
      {"mapped.example", dns::TypeAAAA, {"::ffff:192.0.2.1"}},
      {"mapped.example", dns::TypeA, {}},
  };
  for (const auto& tc : cases) {
    auto qq = SharedQuery(tc.name, tc.qtype);
    auto rr = h.LookupMsg(*qq);
    ASSERT_TRUE(rr) << tc.name;
    EXPECT_EQ(addrs(*rr), tc.want) << tc.name << " " << tc.qtype;
    EXPECT_EQ(rr->Ns().size(), tc.want.empty() ? 1u : 0u) << tc.name;
  }

  // Queries the table has nothing to say about.
  EXPECT_FALSE(h.LookupMsg(*SharedQuery("example.com", dns::TypeMX)));
  EXPECT_FALSE(h.LookupMsg(*SharedQuery("a.example.com", dns::TypeA))) << "a full rule covers only its name";
  EXPECT_FALSE(h.LookupMsg(*SharedQuery("sub.example.org", dns::TypeA)));
  // A reply needs exactly one question of class IN. Another class, a second question (even an
  // identical one) or none at all gives null, though the name is in the table.
  auto ch = SharedQuery("example.com", dns::TypeA);
  ch->question[0].qclass = dns::ClassCHAOS;
  EXPECT_FALSE(h.LookupMsg(*ch));
  auto two = SharedQuery("example.com", dns::TypeA);
  two->question.push_back(two->question[0]);
  EXPECT_FALSE(h.LookupMsg(*two));
  auto none = SharedQuery("example.com", dns::TypeA);
  none->question.clear();
  EXPECT_FALSE(h.LookupMsg(*none));
}

// The trace lists the steps that ran, so an empty one after the hit proves that the chain ended
// there.
TEST(Hosts, ExecEndsTheChainOnAHit) {
  auto p = build({"example.com 192.0.2.1"});
  ASSERT_TRUE(p);
  auto trace = testsupport::NewTrace();
  auto next = core::WrapExecutable(std::make_shared<testsupport::TraceStep>("next", trace));

  auto hit = core::Context::NewContext(SharedQuery("example.com", dns::TypeA), nullptr);
  EXPECT_TRUE(testsupport::RunSync(p->Exec(base::Cancellation::Background(), *hit, next)).Ok());
  EXPECT_TRUE(trace->empty());
  ASSERT_TRUE(hit->R());
  EXPECT_EQ(hit->Status(), core::ContextStatus::Responded);

  // The name is in the table but MX is not an address type, so this counts as a miss and the next
  // step runs.
  auto miss = core::Context::NewContext(SharedQuery("example.com", dns::TypeMX), nullptr);
  EXPECT_TRUE(testsupport::RunSync(p->Exec(base::Cancellation::Background(), *miss, next)).Ok());
  EXPECT_EQ(*trace, std::vector<std::string>{"next"});
  EXPECT_FALSE(miss->R());

  // Errors of later steps come back unchanged.
  auto boom = base::Error::New("later");
  auto failing = core::WrapExecutable(std::make_shared<testsupport::TraceStep>("fail", trace, false, boom));
  // The context can be used again because the first pass left no response in it, so Exec goes on
  // to the failing step.
  EXPECT_EQ(testsupport::RunSync(p->Exec(base::Cancellation::Background(), *miss, failing)), boom);
}

TEST(Hosts, FilesAndGeoSiteEntries) {
  testsupport::TempDir dir;
  // The comment and the blank line add no rules, which leaves two for the count below.
  const std::string file =
      dir.Write("hosts.txt", "# local names\nrouter.lan 192.168.1.1\n\nnas.lan 192.168.1.2 fd00::2\n");
  const std::string geo = dir.Write("geosite.dat", testsupport::SmallGeoSite());
  // Without a suffix the file is read as text lines; the :cn at the end picks one list out of the
  // geosite file.
  auto p = build({"ext:" + file, "ext:" + geo + ":cn"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Table().LookupMsg(*SharedQuery("nas.lan", dns::TypeAAAA)));
  // Geo rules carry no addresses: the query passes on.
  EXPECT_EQ(p->Table().Matcher().Len(), 2u + 4u);
  // The name does match a geo rule, yet the reply is null and not an SOA: that reply is kept for
  // names with an address of the other family.
  EXPECT_FALSE(p->Table().LookupMsg(*SharedQuery("a.cn.example", dns::TypeA)));
  EXPECT_TRUE(p->Table().Lookup("a.cn.example").IPv4.empty());
  EXPECT_EQ(p->Table().Lookup("router.lan").IPv4.size(), 1u);

  // The first line is valid, but the error on the second fails the whole container, so no partly
  // filled table is returned. The message names the entry, then the line, then the cause.
  const std::string bad = dir.Write("bad.txt", "ok.lan 192.168.1.1\n192.0.2.1 example.com\n");
  Args args;
  args.Hosts = {"ext:" + bad};
  auto err = newHostsContainer(core::NewBP("hosts", "hosts"), args);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "failed to load entry ext:" + bad + ": line 2: invalid ip addr example.com, invalid IP address syntax");
}

TEST(Hosts, RegisteredType) {
  RegisterHosts();
  auto info = core::GetTypeInfo("hosts");
  ASSERT_TRUE(info);
  auto args = info->NewArgs();
  ASSERT_TRUE(args->Decode(YAML::Load("hosts: [\"example.com 192.0.2.1\"]")).Ok());
  auto p = info->NewPlugin(core::NewBP("h", "hosts"), args);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Tag(), "h");
  auto bad = info->NewArgs();
  // Decoding takes the entry as plain text and succeeds; its missing address is noticed only when
  // the plugin is built.
  ASSERT_TRUE(bad->Decode(YAML::Load("hosts: [\"example.com\"]")).Ok());
  auto e = info->NewPlugin(core::NewBP("h2", "hosts"), bad);
  ASSERT_FALSE(e);
  // An entry given directly in the settings has no line number in its message, unlike one read
  // from a file.
  EXPECT_EQ(e.error().Message(), "failed to load entry example.com: no valid ip");
}

}  // namespace
}  // namespace tarnwick::plugin::hosts
