/*
 * Pins down which upstream and dial addresses CheckAddr accepts, and the message it gives for
 * those it refuses. Both tables feed plain strings through the check, where a false result means
 * accepted and a true one carries the error. The host name limits are then tested directly on
 * ValidHostName, and the last test passes bad addresses to NewUpstream to show that the same
 * messages come back from there.
 */
#include "upstream/addr_check.h"

#include <gtest/gtest.h>

#include "support/io_threads.h"
#include "upstream/upstream_factory.h"

namespace tarnwick::upstream {
namespace {

TEST(CheckAddr, FormsInUseAreAccepted) {
  for (const char* ok : {
           "1.2.3.4",
           "1.2.3.4:53",
           "[::1]:53",
           "[2001:db8::1]",
           "udp://192.0.2.1",
           "UDP://192.0.2.1:53",
           "tcp://[2001:db8::1]",
           "tcp://127.0.0.1:5301",
           "tcp://localhost:53",
           "localhost",
           "tls://dns.test",
           "tls://dns.test:853",
           "tls://_dns.resolver.example:853",
           "https://dns.test/dns-query",
           "https://192.0.2.1/dns-query",
           "HTTPS://[2001:db8::1]:8443/q?x=1",
           "https://doh.test:8443/dns-query?netaddr=127.0.0.1:8443",
           "udpme://192.0.2.2",
           "udpme://192.0.2.2:5353",
           "udpme://2001:db8::1",
           "udpme://[2001:db8::1]:53",
           "1.2.3.4.nip.example",
           "dns.test.",
           "quic://192.0.2.1",  // a scheme is the factory's to refuse, with its own message
           ":53",               // this machine, for plain UDP and TCP
           "tcp://:53",
           "udpme://:53",
       }) {
    EXPECT_FALSE(CheckAddr(ok)) << ok << ": " << CheckAddr(ok).Message();
  }
  // Dial addresses: host, host:port, IPv6 with or without brackets.
  for (const char* dial :
       {"192.0.2.1", "192.0.2.1:853", "[2001:db8::2]:8853", "2001:db8::2", "[2001:db8::2]", "localhost:53", ":853"}) {
    // The server address is fixed and was accepted above, so a failure here can come only from the
    // dial argument.
    EXPECT_FALSE(CheckAddr("tls://dns.test", dial)) << dial;
  }
}

TEST(CheckAddr, RefusedWithTheReason) {
  struct {
    const char* addr;
    const char* dial;
    // A fragment looked for anywhere in the message, so a row may leave out the rest. The port
    // 18446744073709551617 is 2^64 + 1, which would wrap round to the valid port 1 in 64-bit
    // arithmetic; its row demands a range error instead.
    const char* want;
  } cases[] = {
      {"udp://", "", "missing host"},
      {"", "", "missing host"},
      {":0", "", "port 0 is out of range 1..65535"},
      {"1.2.3.4:99999", "", "port 99999 is out of range 1..65535"},
      {"1.2.3.4:0", "", "port 0 is out of range 1..65535"},
      {"1.2.3.4:", "", "missing port after ':'"},
      {"tcp://1.2.3.4:65536", "", "port 65536 is out of range 1..65535"},
      {"tcp://1.2.3.4:18446744073709551617", "", "is out of range 1..65535"},
      {"https://", "", "missing host"},
      {"https:///dns-query", "", "missing host"},
      {"tls://:853", "", "missing host"},
      {"300.1.1.1", "", "host 300.1.1.1 is neither an IP address nor a host name"},
      {"01.2.3.4", "", "host 01.2.3.4 is neither an IP address nor a host name"},
      {"tls://dns..test", "", "neither an IP address nor a host name"},
      {"tls://dns%20test", "", "host dns test is neither"},
      {"udp://[v1.x]", "", "neither an IP address nor a host name"},
      {"udp://[2001:db8::1", "", "invalid server address, "},
      {"tcp://a b", "", "invalid server address, "},
      {"udpme://", "", "missing host"},
      {"udpme://1.2.3.4:0", "", "port 0 is out of range"},
      {"udpme://300.1.1.1", "", "neither an IP address nor a host name"},
      {"udpme://2001:db8::zz", "", "is neither host:port nor an IPv6 address"},
      {"tls://dns.test", ":", "dial address :: missing port after ':'"},
      {"tls://dns.test", "1.2.3.4:70000", "dial address 1.2.3.4:70000: port 70000 is out of range"},
  };
  for (const auto& c : cases) {
    auto err = CheckAddr(c.addr, c.dial);
    // Stops the test if the address was accepted, since there would be no error text to search
    // below.
    ASSERT_TRUE(err) << c.addr << " / " << c.dial;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.addr << ": " << err.Message();
  }
}

TEST(ValidHostName, Limits) {
  EXPECT_TRUE(ValidHostName(std::string(63, 'a') + ".test"));
  EXPECT_FALSE(ValidHostName(std::string(64, 'a') + ".test"));
  std::string longest;  // 253 bytes: 3 labels of 63, one of 61
  for (int i = 0; i < 3; ++i) longest += std::string(63, 'a') + ".";
  longest += std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(ValidHostName(longest));
  EXPECT_TRUE(ValidHostName(longest + "."));
  // The last label is now 62 bytes, still within the label limit of 63, so it is the total of 254
  // that fails. The 254 bytes of the line before pass because a closing dot is not counted.
  EXPECT_FALSE(ValidHostName(longest + "b"));
  EXPECT_FALSE(ValidHostName("."));
  EXPECT_FALSE(ValidHostName("123"));
  EXPECT_TRUE(ValidHostName("123.example"));
}

// The factory runs the same check first, so a plugin's own upstream list is refused too.
TEST(CheckAddr, NewUpstreamRefusesFirst) {
  testsupport::IOThreads io;
  Opt opt;
  auto u = NewUpstream(io.Ex(), "1.2.3.4:99999", opt);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "port 99999 is out of range 1..65535");
  // opt is reused with a bad dial address while the server address becomes a valid one, so the
  // error must come from the dial check: the usual host error behind a prefix naming the dial
  // address.
  opt.DialAddr = "300.1.1.1";
  u = NewUpstream(io.Ex(), "tls://dns.test", opt);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "dial address 300.1.1.1: host 300.1.1.1 is neither an IP address nor a host name");
}

}  // namespace
}  // namespace tarnwick::upstream
