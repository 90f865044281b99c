/*
 * Checks how a list of networks is parsed and which client addresses it lets in, given either as
 * asio addresses or as raw socket addresses. Valid lists go through parse(), while the refusal
 * tests call ClientAccess::Parse themselves because they need the error. The last test covers the
 * summary that limits how often refusals are reported; it is fed made-up times, so nothing has to
 * wait.
 */
#include "server/client_access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tarnwick::server {
namespace {

namespace ip = boost::asio::ip;

std::shared_ptr<const ClientAccess> parse(std::vector<std::string> entries) {
  auto r = ClientAccess::Parse(entries);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

TEST(ClientAccess, MatchesNetworks) {
  const struct {
    std::vector<std::string> nets;
    const char* addr;
    bool allowed;
  } cases[] = {
      {{"10.0.0.0/8"}, "10.255.255.255", true},
      {{"10.0.0.0/8"}, "11.0.0.0", false},
      {{"10.0.0.0/8"}, "9.255.255.255", false},
      // Bits past the prefix do not matter.
      {{"10.1.2.3/8"}, "10.9.9.9", true},
      {{"172.16.0.0/12"}, "172.31.255.255", true},
      {{"172.16.0.0/12"}, "172.32.0.0", false},
      // A bare address is one host.
      {{"192.0.2.7"}, "192.0.2.7", true},
      {{"192.0.2.7"}, "192.0.2.8", false},
      {{"192.0.2.7/32"}, "192.0.2.6", false},
      // A client on a dual-stack socket shows its IPv4 address in the mapped form.
      {{"127.0.0.0/8"}, "::ffff:127.0.0.2", true},
      {{"127.0.0.1/32"}, "::ffff:127.0.0.2", false},
      {{"::ffff:10.0.0.0/104"}, "10.3.4.5", true},
      // IPv4 networks hold no IPv6 addresses, not even the old compatible form.
      {{"0.0.0.0/0"}, "::1", false},
      {{"0.0.0.0/0"}, "::10.0.0.1", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"::/0"}, "203.0.113.9", true},
      {{"::1"}, "::1", true},
      {{"::1"}, "::2", false},
      {{"::1/128"}, "127.0.0.1", false},
      {{"fc00::/7"}, "fdff:ffff::1", true},
      {{"fc00::/7"}, "fe00::1", false},
      {{"fe80::/10"}, "febf::1", true},
      {{"fe80::/10"}, "fec0::1", false},
      // Prefixes across the middle of the 128 bits.
      {{"2001:db8:0:0:8000::/65"}, "2001:db8::8000:0:0:1", true},
      {{"2001:db8:0:0:8000::/65"}, "2001:db8::7fff:0:0:1", false},
      {{"2001:db8::/64"}, "2001:db8::ffff:ffff:ffff:ffff", true},
      {{"2001:db8::/64"}, "2001:db8:0:1::", false},
      {{"10.0.0.0/8", "2001:db8::/32", "192.168.0.0/16"}, "192.168.5.5", true},
      {{"10.0.0.0/8", "2001:db8::/32", "192.168.0.0/16"}, "2001:db8:ffff::1", true},
      {{"10.0.0.0/8", "2001:db8::/32", "192.168.0.0/16"}, "2001:db9::1", false},
  };
  for (const auto& c : cases) {
    auto acc = parse(c.nets);
    ASSERT_TRUE(acc);
    const auto a = ip::make_address(c.addr);
    EXPECT_EQ(acc->Allowed(a), c.allowed) << c.addr << " in " << c.nets.front();
  }
}

TEST(ClientAccess, ChecksSocketAddresses) {
  auto acc = parse({"127.0.0.1/32", "2001:db8::/32"});
  // As recvmmsg and accept fill them: a sockaddr_storage of either family.
  const auto check = [&](int family, const char* text) {
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(family);
    // The address field lies at a different offset in each family's struct, so inet_pton needs the
    // matching one.
    void* dst = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(ss).sin_addr)
                                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr);
    // A Unix socket has no IP text to parse; only the family is set, and Allowed must refuse it on
    // that alone.
    if (family != AF_UNIX) {
      EXPECT_EQ(inet_pton(family, text, dst), 1) << text;
    }
    return acc->Allowed(reinterpret_cast<const sockaddr&>(ss));
  };
  EXPECT_TRUE(check(AF_INET, "127.0.0.1"));
  EXPECT_FALSE(check(AF_INET, "127.0.0.2"));
  EXPECT_TRUE(check(AF_INET6, "::ffff:127.0.0.1"));
  EXPECT_TRUE(check(AF_INET6, "2001:db8:1::1"));
  EXPECT_FALSE(check(AF_INET6, "2001:db9::1"));
  EXPECT_FALSE(check(AF_UNIX, ""));
}

TEST(ClientAccess, KnowsWhenItAllowsEveryone) {
  EXPECT_TRUE(parse({"0.0.0.0/0", "::/0"})->AllowsAll());
  EXPECT_TRUE(parse({"::/0"})->AllowsAll());
  EXPECT_FALSE(parse({"0.0.0.0/0"})->AllowsAll());
  EXPECT_FALSE(parse({"::/1", "8000::/1"})->AllowsAll());  // everyone too, but not worth spotting
  EXPECT_FALSE(parse({"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16",
                      "::1/128", "fc00::/7", "fe80::/10"})
                   ->AllowsAll());
}

TEST(ClientAccess, RefusesBadEntries) {
  // Entries are not trimmed, and the prefix must be plain digits up to its end: no sign, space,
  // hex or second slash. Its upper bound depends on the family, 32 or 128.
  const struct {
    const char* entry;
    const char* why;
  } cases[] = {
      {"10.0.0/8", "not an IPv4 or IPv6 address"},
      {"", "not an IPv4 or IPv6 address"},
      {"/8", "not an IPv4 or IPv6 address"},
      {"localhost", "not an IPv4 or IPv6 address"},
      {" 10.0.0.0/8", "not an IPv4 or IPv6 address"},
      {"10.0.0.256", "not an IPv4 or IPv6 address"},
      {"10.0.0.0/33", "from 0 to 32"},
      {"10.0.0.0/", "from 0 to 32"},
      {"10.0.0.0/-1", "from 0 to 32"},
      {"10.0.0.0/+8", "from 0 to 32"},
      {"10.0.0.0/8/8", "from 0 to 32"},
      {"10.0.0.0/8 ", "from 0 to 32"},
      {"10.0.0.0/0x8", "from 0 to 32"},
      {"::/129", "from 0 to 128"},
      {"fe80::1%eth0/64", "zone index"},
  };
  for (const auto& c : cases) {
    // A good entry before it does not save the list.
    std::vector<std::string> entries{"127.0.0.1", c.entry};
    auto r = ClientAccess::Parse(entries);
    ASSERT_FALSE(r) << c.entry;
    // Calling rfind with position 0 makes a starts-with test: the message must open with the bad
    // entry, quoted as written, not with the good one before it.
    EXPECT_EQ(r.error().Message().rfind(std::string("entry \"") + c.entry + "\": ", 0), 0u) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
  }
}

TEST(ClientAccess, RefusesAnEmptyList) {
  auto r = ClientAccess::Parse({});
  ASSERT_FALSE(r);
  // An empty list is refused with a reason instead of becoming an object that turns every client
  // away.
  EXPECT_NE(r.error().Message().find("no client would be served"), std::string::npos) << r.error().Message();
}

TEST(MinuteSummary, OneLineAMinuteWithTheCountSinceTheLast) {
  using namespace std::chrono_literals;
  // One object serves all steps, as it has to remember when the last line was due and the total at
  // that time.
  MinuteSummary s;
  const base::Clock::time_point t0 = base::Clock::time_point{} + 1000h;
  // The expected count is the total minus the total at the last line: 41 - 1 = 40 at 60'000ms, and
  // 50 - 41 = 9 at 600'000ms. At 59'999ms the minute is not yet full, so nothing is due.
  const struct {
    std::chrono::milliseconds at;
    std::uint64_t total;
    bool due;
    std::uint64_t since;
  } steps[] = {
      {0ms, 1, true, 1},  // the first refusal is told at once
      {1ms, 2, false, 0},       {59'999ms, 40, false, 0}, {60'000ms, 41, true, 40},
      {60'001ms, 42, false, 0}, {600'000ms, 50, true, 9},  // a quiet spell leaves no line of its own
  };
  for (const auto& st : steps) {
    std::uint64_t since = 0;
    EXPECT_EQ(s.Due(t0 + st.at, st.total, since), st.due) << st.at.count();
    if (st.due) {
      EXPECT_EQ(since, st.since) << st.at.count();
    }
  }
}

}  // namespace
}  // namespace tarnwick::server
