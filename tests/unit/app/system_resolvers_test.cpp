/*
 * Checks how upstream addresses are taken from a resolv.conf file: first the parsing of its lines,
 * then the choice of usable servers. Servers that would lead back to the program's own listening
 * address are left out, since forwarding to them would loop.
 */
#include "app/system_resolvers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tabs, leading blanks, trailing comments, a carriage return and a missing final newline are all
// accepted. A bare "nameserver" is dropped silently, whereas a host name is reported in skipped.
TEST(ParseResolvConf, NameserverLinesOnly) {
  std::vector<std::string> skipped;
  const auto got = ParseResolvConf(
      "# generated\n"
      "search example.org\n"
      "nameserver 192.0.2.1\n"
      "nameserver\t2001:db8::53   # trailing comment\n"
      "  nameserver 192.0.2.2;comment\r\n"
      ";nameserver 192.0.2.3\n"
      "nameservers 192.0.2.4\n"
      "nameserver\n"
      "nameserver fe80::1%eth0\n"
      "nameserver resolver.example\n"
      "options edns0\n"
      "nameserver 192.0.2.5",
      &skipped);
  EXPECT_THAT(got, ElementsAre("192.0.2.1", "2001:db8::53", "192.0.2.2", "fe80::1%eth0", "192.0.2.5"));
  EXPECT_THAT(skipped, ElementsAre("resolver.example"));
}

TEST(SystemUpstreams, SkipsThisListenerOnly) {
  testsupport::TempDir dir;
  const auto path =
      dir.Write("resolv.conf", "nameserver 127.0.0.1\nnameserver ::1\nnameserver 192.0.2.1\nnameserver 2001:db8::1\n");
  struct Case {
    const char* listen;
    std::vector<std::string> want;
  } cases[] = {
      // Another port: nothing here is this listener.
      {"127.0.0.1:5353", {"udp://127.0.0.1:53", "udp://[::1]:53", "udp://192.0.2.1:53", "udp://[2001:db8::1]:53"}},
      {"127.0.0.1:53", {"udp://[::1]:53", "udp://192.0.2.1:53", "udp://[2001:db8::1]:53"}},
      {"[::1]:53", {"udp://127.0.0.1:53", "udp://192.0.2.1:53", "udp://[2001:db8::1]:53"}},
      // Every local address: loopback is this listener.
      {":53", {"udp://192.0.2.1:53", "udp://[2001:db8::1]:53"}},
      {"0.0.0.0:53", {"udp://[::1]:53", "udp://192.0.2.1:53", "udp://[2001:db8::1]:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto got = SystemUpstreams(path, c.listen);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SystemUpstreams, NoneUsableSaysWhy) {
  testsupport::TempDir dir;
  // The first address is the listener itself. The second passes ParseResolvConf but is not usable
  // as an upstream, so nothing remains.
  const auto path = dir.Write("resolv.conf", "nameserver 127.0.0.1\nnameserver fe80::1%eth0\n");
  auto got = SystemUpstreams(path, "127.0.0.1:53");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "upstream system: no usable nameserver in " + path);
  // A file that cannot be read gives the system's error instead.
  auto missing = SystemUpstreams(dir.Path("none"), "127.0.0.1:53");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("No such file"));
}

}  // namespace
}  // namespace tarnwick::app
