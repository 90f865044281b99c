#include "net/dial.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tarnwick::net {
namespace {

TEST(SplitHostPort, EdgeCases) {
  struct Case {
    std::string_view addr;
    std::optional<HostPort> want;
  };
  const Case cases[] = {
      {"192.0.2.1:53", HostPort{"192.0.2.1", "53"}},
      {"dns.example.test:853", HostPort{"dns.example.test", "853"}},
      {"[2001:db8::1]:53", HostPort{"2001:db8::1", "53"}},
      {"[192.0.2.1]:53", HostPort{"192.0.2.1", "53"}},  // brackets are taken off any host
      {":53", HostPort{"", "53"}},                      // empty host: this machine, to the callers
      {"[]:53", HostPort{"", "53"}},
      {"host:", HostPort{"host", ""}},  // empty port: the callers that need one refuse it
      {"[::1]:", HostPort{"::1", ""}},
      {":", HostPort{"", ""}},
      {"", std::nullopt},
      {"host", std::nullopt},
      {"::1", std::nullopt},             // a bare IPv6 literal has too many colons to carry a port
      {"2001:db8::1:53", std::nullopt},  // nor can a port be told from its last group
      {"a:b:53", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]53", std::nullopt},
      {"[::1]:5:3", std::nullopt},
      {"[::1", std::nullopt},
      {"[[::1]]:53", std::nullopt},
      {"host]:53", std::nullopt},
      {"[host:53", std::nullopt},
      {"host:5]3", std::nullopt},
      {"host:[53]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.addr);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.addr;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->host) << c.addr;
    EXPECT_EQ(got->port, c.want->port) << c.addr;
  }
}

TEST(JoinHostPort, BracketsHostsWithColonsAndSplitsBack) {
  struct Case {
    std::string_view host, port, joined;
  };
  for (auto [host, port, joined] : {Case{"192.0.2.1", "53", "192.0.2.1:53"},
                                    {"2001:db8::1", "853", "[2001:db8::1]:853"},
                                    {"dns.example.test", "443", "dns.example.test:443"},
                                    {"", "53", ":53"}}) {
    EXPECT_EQ(JoinHostPort(host, port), joined);
    auto back = SplitHostPort(joined);
    ASSERT_TRUE(back) << joined;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, port);
  }
}

}  // namespace
}  // namespace tarnwick::net
