/*
 * Checks the path from a Redis URL to connection options, and the small pure helpers for cached
 * values. ParseRedisURL is driven by tables for plain, cluster and Sentinel URLs, each with a
 * table of bad inputs whose error text must match exactly. Beside that text, several tests check
 * that a password in the URL does not turn up in the message. The remaining tests cover duration
 * parsing, the header packed in front of a cached message, the choice of expiry unit for SET, and
 * the growth of the wait between pings.
 */
#include "cache/redis_url.h"

#include <gtest/gtest.h>

#include "cache/redis_cache.h"

namespace tarnwick::cache {
namespace {

using namespace std::chrono_literals;

TEST(RedisURL, AcceptedForms) {
  struct Case {
    std::string url;
    // The underscore matters: GCC and Clang predefine unix as a macro in their GNU dialects on
    // Unix systems.
    bool unix_, tls;
    std::string host;
    std::uint16_t port;
    std::string path, user, pass;
    std::int64_t db;
  };
  const Case cases[] = {
      {"redis://", false, false, "localhost", 6379, "", "", "", 0},
      {"redis://10.0.0.1", false, false, "10.0.0.1", 6379, "", "", "", 0},
      {"redis://:s3cret@127.0.0.1:6390/3", false, false, "127.0.0.1", 6390, "", "", "s3cret", 3},
      {"redis://bob:p%40ss@h:1/", false, false, "h", 1, "", "bob", "p@ss", 0},
      {"redis://[::1]:7000//5", false, false, "::1", 7000, "", "", "", 5},
      {"redis://h/2?db=7", false, false, "h", 6379, "", "", "", 7},
      {"rediss://cache.test:6380/1", false, true, "cache.test", 6380, "", "", "", 1},
      {"REDIS://h:7", false, false, "h", 7, "", "", "", 0},
      {"unix:///run/redis.sock", true, false, "", 6379, "/run/redis.sock", "", "", 0},
      {"unix://:pw@/run/r.sock?db=4", true, false, "", 6379, "/run/r.sock", "", "pw", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseRedisURL(c.url);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_EQ(o->unixSocket, c.unix_);
    EXPECT_EQ(o->tls, c.tls);
    // Host and port have no meaning for a socket, so the 6379 in the unix rows is not compared.
    if (!c.unix_) {
      EXPECT_EQ(o->host, c.host);
      EXPECT_EQ(o->port, c.port);
    }
    EXPECT_EQ(o->path, c.path);
    EXPECT_EQ(o->username, c.user);
    EXPECT_EQ(o->password, c.pass);
    EXPECT_EQ(o->db, c.db);
    EXPECT_FALSE(o->cluster);
    EXPECT_TRUE(o->seeds.empty());
  }
  // The host is stored without brackets, as the ::1 row shows, so Addr() has to put them back to
  // keep the port apart from the address.
  EXPECT_EQ(ParseRedisURL("redis://[::1]:7000")->Addr(), "[::1]:7000");
}

TEST(RedisURL, ClusterForms) {
  struct Case {
    std::string url;
    bool tls;
    std::string seeds;  // as Addr() gives them
    std::string user, pass;
  };
  // A seed without a port gets 6379, as h2 does in the fourth row. Database 0 may be spelled out,
  // in the path or as an option, because it is the one a cluster has.
  const Case cases[] = {
      {"redis+cluster://127.0.0.1:7000", false, "127.0.0.1:7000", "", ""},
      {"redis+cluster://a:1,b:2,[::1]:3/", false, "a:1,b:2,[::1]:3", "", ""},
      {"redis+cluster://:pw@h:7000/0", false, "h:7000", "", "pw"},
      {"rediss+cluster://bob:p%40ss@h1:7000,h2?dial_timeout=2s", true, "h1:7000,h2:6379", "bob", "p@ss"},
      {"REDIS+Cluster://h:1?db=0", false, "h:1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseRedisURL(c.url);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_TRUE(o->cluster);
    EXPECT_FALSE(o->unixSocket);
    EXPECT_EQ(o->tls, c.tls);
    EXPECT_EQ(o->Addr(), c.seeds);
    // The single-address fields mirror the first seed, so code that reads only host and port still
    // gets a node of the cluster.
    EXPECT_EQ(o->host, o->seeds.front().host);
    EXPECT_EQ(o->port, o->seeds.front().port);
    EXPECT_EQ(o->username, c.user);
    EXPECT_EQ(o->password, c.pass);
    EXPECT_EQ(o->db, 0);
  }
  // The table compares seeds only as joined text, so this looks at one seed's own fields: the
  // brackets are gone from its host and the port is a number. It also shows that ordinary options
  // still apply after a seed list.
  auto o = ParseRedisURL("rediss+cluster://h1:7000,[fe80::1]:7001?dial_timeout=2s");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->seeds[1].host, "fe80::1");
  EXPECT_EQ(o->seeds[1].port, 7001);
  EXPECT_EQ(o->dialTimeout.d, 2s);
}

TEST(RedisURL, ClusterErrors) {
  // The user info is cut off before the host is looked at, so :pw@ with nothing after it counts as
  // no host. An empty item between, before or after commas is an error and is not skipped. An
  // address with several colons and no brackets is refused, since its port cannot be told from its
  // last group.
  const std::pair<std::string, std::string> cases[] = {
      {"redis+cluster://", "redis: cluster URL without a host"},
      {"redis+cluster://:pw@/", "redis: cluster URL without a host"},
      {"redis+cluster:h:1", "redis: cluster URL without a host"},
      {"redis+cluster://h:1,,h:2", "redis: empty seed address in cluster URL"},
      {"redis+cluster://h:1,", "redis: empty seed address in cluster URL"},
      {"rediss+cluster://,h:1", "redis: empty seed address in cluster URL"},
      {"redis+cluster://:7000", "redis: seed address without a host: :7000"},
      {"redis+cluster://h:1,:7000", "redis: seed address without a host: :7000"},
      {"redis+cluster://h:x", "redis: invalid port: x"},
      {"redis+cluster://h:1,g:70000", "redis: invalid port: 70000"},
      {"redis+cluster://h:0", "redis: invalid port: 0"},
      {"redis+cluster://h:1/2", "redis: a cluster has only database 0, not 2"},
      {"redis+cluster://h:1?db=3", "redis: a cluster has only database 0, not 3"},
      {"redis+cluster://h:1/1/2", "redis: invalid URL path: /1/2"},
      {"redis+cluster://::1:7000", "redis: invalid seed address (an IPv6 address goes in brackets): ::1:7000"},
      {"redis+cluster://h:1 2", "redis: invalid port: 1 2"},
      {"redis+cluster://h%zz:1", "redis: invalid seed address: h%zz:1"},
      {"redis+cluster://[::1:2", "redis: invalid seed address: [::1:2"},
      {"redis+cluster://h:1?nope=1", "redis: unexpected option: nope"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto o = ParseRedisURL(url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), want);
  }
  // In both URLs the fault comes after the password, in a part that the message quotes, so this
  // catches a message that quotes too much of the URL.
  for (const std::string url : {"redis+cluster://:hunter2@h:x", "redis+cluster://u:hunter2@h:1,:2"}) {
    auto o = ParseRedisURL(url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message().find("hunter2"), std::string::npos) << o.error().Message();
  }
}

TEST(RedisURL, SentinelForms) {
  struct Case {
    std::string url;
    std::string sentinels;  // as Addr() gives them
    // Two separate log-ins: user and pass come from the user info, sUser and sPass from the
    // sentinel_username and sentinel_password options. The third row sets only the first pair, and
    // the second must stay empty.
    std::string master, user, pass, sUser, sPass;
    std::int64_t db;
  };
  // The path holds the master name here, so the database can come only from the db option. The
  // name is percent-decoded, my%2Dmaster giving my-master, and one slash after it is allowed. A
  // sentinel without a port gets 26379, not the 6379 of a plain or cluster URL.
  const Case cases[] = {
      {"redis+sentinel://127.0.0.1:26379/mymaster", "127.0.0.1:26379", "mymaster", "", "", "", "", 0},
      {"redis+sentinel://a:1,b,[::1]:3/m/", "a:1,b:26379,[::1]:3", "m", "", "", "", "", 0},
      {"redis+sentinel://:pw@h:5000/m?db=2&dial_timeout=2s", "h:5000", "m", "", "pw", "", "", 2},
      {"REDIS+Sentinel://bob:p%40ss@h:1/my%2Dmaster?sentinel_password=sp&sentinel_username=sam", "h:1", "my-master",
       "bob", "p@ss", "sam", "sp", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseRedisURL(c.url);
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_TRUE(o->sentinel);
    EXPECT_FALSE(o->cluster);
    EXPECT_FALSE(o->tls);
    EXPECT_EQ(o->masterName, c.master);
    EXPECT_EQ(o->username, c.user);
    EXPECT_EQ(o->password, c.pass);
    EXPECT_EQ(o->sentinelUsername, c.sUser);
    EXPECT_EQ(o->sentinelPassword, c.sPass);
    EXPECT_EQ(o->db, c.db);
    EXPECT_TRUE(o->host.empty());  // the sentinels name it
  }
  auto o = ParseRedisURL("redis+sentinel://a:1,b,[::1]:3/m");
  ASSERT_TRUE(o.has_value());
  // The size is asserted first because the lines below index into seeds.
  ASSERT_EQ(o->seeds.size(), 3u);
  EXPECT_EQ(o->seeds[1].port, 26379);
  EXPECT_EQ(o->seeds[2].host, "::1");
  EXPECT_EQ(o->seeds[2].port, 3);
}

TEST(RedisURL, SentinelErrors) {
  // The name counts as missing whether the path is absent, a lone slash or followed only by
  // options. It must be one segment that decodes properly: a%zz is not valid encoding, and a%20b
  // decodes to a name with a space, which is refused too. The message quotes the name still
  // encoded.
  const std::pair<std::string, std::string> cases[] = {
      {"redis+sentinel://", "redis: sentinel URL without a host"},
      {"redis+sentinel:///m", "redis: sentinel URL without a host"},
      {"redis+sentinel://:pw@/m", "redis: sentinel URL without a host"},
      {"redis+sentinel://h:1", "redis: sentinel URL without a master name"},
      {"redis+sentinel://h:1/", "redis: sentinel URL without a master name"},
      {"redis+sentinel://h:1?db=1", "redis: sentinel URL without a master name"},
      {"redis+sentinel://h:1/a/b", "redis: invalid master name (one path segment expected): a/b"},
      {"redis+sentinel://h:1/a%zz", "redis: invalid master name: a%zz"},
      {"redis+sentinel://h:1/a%20b", "redis: invalid master name: a%20b"},
      {"redis+sentinel://h:1,,g:2/m", "redis: empty sentinel address in sentinel URL"},
      {"redis+sentinel://:26379/m", "redis: sentinel address without a host: :26379"},
      {"redis+sentinel://h:x/m", "redis: invalid port: x"},
      {"redis+sentinel://h:1,g:70000/m", "redis: invalid port: 70000"},
      {"redis+sentinel://h:0/m", "redis: invalid port: 0"},
      {"redis+sentinel://::1:7000/m", "redis: invalid sentinel address (an IPv6 address goes in brackets): ::1:7000"},
      {"redis+sentinel://h:1/m?nope=1", "redis: unexpected option: nope"},
      {"rediss+sentinel://h:1/m", "redis: rediss+sentinel:// (TLS to a Sentinel-named master) is not supported"},
      // The sentinels' log-in belongs to Sentinel URLs alone.
      {"redis://h?sentinel_password=x", "redis: unexpected option: sentinel_password"},
      {"redis+cluster://h:1?sentinel_username=x", "redis: unexpected option: sentinel_username"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto o = ParseRedisURL(url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), want);
  }
  // One URL for each of three failures: a bad port, no master name, and a later address without a
  // host.
  for (const std::string url :
       {"redis+sentinel://:hunter2@h:x/m", "redis+sentinel://u:hunter2@h:1", "redis+sentinel://:hunter2@h:1,:2/m"}) {
    auto o = ParseRedisURL(url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message().find("hunter2"), std::string::npos) << o.error().Message();
  }
}

TEST(RedisURL, QuerySettings) {
  auto o = ParseRedisURL(
      "redis://h?dial_timeout=3&read_timeout=-1&write_timeout=250ms&pool_size=9&pool_fifo=true"
      "&max_retries=5&idle_timeout=0&min_idle_conns=2");
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  // The kind keeps three cases apart: a given value (Set), a timeout switched off by 0 or a
  // negative number (Off), and an option that the URL leaves out (Default), as with maxConnAge
  // below. A plain number counts as seconds, so dial_timeout=3 is 3s.
  EXPECT_EQ(o->dialTimeout.kind, URLDuration::Kind::Set);
  EXPECT_EQ(o->dialTimeout.d, 3s);
  EXPECT_EQ(o->readTimeout.kind, URLDuration::Kind::Off);
  EXPECT_EQ(o->idleTimeout.kind, URLDuration::Kind::Off);
  EXPECT_EQ(o->writeTimeout.d, 250ms);
  EXPECT_EQ(o->maxConnAge.kind, URLDuration::Kind::Default);
  EXPECT_EQ(o->poolSize, 9);
  EXPECT_EQ(o->minIdleConns, 2);
  EXPECT_EQ(o->maxRetries, 5);
  EXPECT_TRUE(o->poolFIFO);
}

TEST(RedisURL, Errors) {
  // Unknown options are gathered and sorted, so zeta before alpha in the URL is reported as
  // "alpha, zeta". The scheme is lowercased before it is quoted. A bad database number is worded
  // differently for the path and for the db option.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://h", "redis: invalid URL scheme: http"},
      {"localhost:6379", "redis: invalid URL scheme: localhost"},
      {"/just/a/path", "redis: invalid URL scheme: "},
      {"redis://h/1/2", "redis: invalid URL path: /1/2"},
      {"redis://h/abc", "redis: invalid database number: \"abc\""},
      {"redis://h?db=x", "redis: invalid database number: parsing \"x\": invalid syntax"},
      {"unix://", "redis: empty unix socket path"},
      {"unix://?db=1", "redis: empty unix socket path"},
      {"redis://h?zeta=1&alpha=2&db=1", "redis: unexpected option: alpha, zeta"},
      {"redis://h?pool_size=many", "redis: invalid pool_size number: parsing \"many\": invalid syntax"},
      {"redis://h?dial_timeout=soon", "redis: invalid dial_timeout duration: invalid duration \"soon\""},
      {"redis://h?read_timeout=5x", "redis: invalid read_timeout duration: unknown unit \"x\" in duration \"5x\""},
      {"redis://h?pool_fifo=yes",
       "redis: invalid pool_fifo boolean: expected true/false/1/0 or an empty string, got \"yes\""},
      // The first bad value wins over an unknown name.
      {"redis://h?bogus=1&min_idle_conns=-x", "redis: invalid min_idle_conns number: parsing \"-x\": invalid syntax"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto o = ParseRedisURL(url);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().Message(), want);
  }
  // No URL at all: the URL parser's own error.
  auto bad = ParseRedisURL("redis://[::1/");
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix, so npos means that the message does not begin with
  // "redis:".
  EXPECT_EQ(bad.error().Message().rfind("redis:", 0), std::string::npos) << bad.error().Message();
  // A parse error never repeats the URL, which may carry a password.
  auto secret = ParseRedisURL("redis://:hunter2@h:x/");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error().Message().find("hunter2"), std::string::npos);
}

TEST(RedisURL, Durations) {
  // Parts with different units add up, 1m30s being 90s, and a sign applies to the whole value.
  // Zero is accepted without a unit, while 1.5 in the table below is not.
  const std::pair<std::string, std::chrono::nanoseconds> ok[] = {
      {"0", 0ns},   {"1.5s", 1500ms}, {"1m30s", 90s},      {"250ms", 250ms},
      {"-2h", -2h}, {".5us", 500ns},  {"3\xc2\xb5s", 3us},
  };
  for (const auto& [s, want] : ok) {
    auto d = ParseDuration(s);
    ASSERT_TRUE(d.has_value()) << s << ": " << d.error().Message();
    EXPECT_EQ(*d, want) << s;
  }
  // The last row is well formed but too large: 99999999999 hours is about 3.6e23 ns, and a signed
  // 64-bit count ends near 9.2e18.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid duration \"\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {".s", "invalid duration \".s\""},
      {"99999999999h", "invalid duration \"99999999999h\""},
  };
  for (const auto& [s, want] : bad) {
    auto d = ParseDuration(s);
    ASSERT_FALSE(d.has_value()) << s;
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST(RedisValue, LayoutAndWholeSeconds) {
  // 2026-12-21 12:00:00.900 UTC and one hour later.
  const SysClock::time_point stored = SysClock::time_point(1797854400s) + 900ms;
  const SysClock::time_point exp = stored + 1h;
  const std::vector<std::uint8_t> msg = {0xde, 0xad, 0xbe, 0xef};
  // The caller sizes the buffer: the header first, then the message.
  std::vector<std::uint8_t> out(msg.size() + kRedisHeaderLen);
  packRedisData(stored, exp, msg, out);
  // Two big-endian 64-bit counts of Unix seconds, stored time first. 1797854400 is 0x6b2914c0, and
  // one hour later is 0x6b2922d0.
  const std::vector<std::uint8_t> head = {0, 0, 0, 0, 0x6b, 0x29, 0x14, 0xc0, 0, 0, 0, 0, 0x6b, 0x29, 0x22, 0xd0};
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 16), head);

  auto v = unpackRedisValue(out);
  ASSERT_TRUE(v.has_value());
  // The 900 ms are gone: both times are cut down to whole seconds when packed.
  EXPECT_EQ(v->storedTime, SysClock::time_point(1797854400s));
  EXPECT_EQ(v->expirationTime, SysClock::time_point(1797858000s));
  EXPECT_EQ(std::vector<std::uint8_t>(v->v.begin(), v->v.end()), msg);

  // A header alone is an empty response; less is an error.
  EXPECT_TRUE(unpackRedisValue(std::span(out).first(16)).has_value());
  auto shortv = unpackRedisValue(std::span(out).first(10));
  ASSERT_FALSE(shortv.has_value());
  EXPECT_EQ(shortv.error().Message(), "b is too short");
}

TEST(RedisValue, SetExpiry) {
  // A life of whole seconds uses EX; anything else uses PX with the milliseconds rounded down, so
  // 3s + 1ns becomes PX 3000. The result is at least 1: 400us would round down to 0, which Redis
  // rejects as an expire time.
  const std::tuple<std::chrono::nanoseconds, std::string_view, std::int64_t> cases[] = {
      {3s, "EX", 3},     {2500ms, "PX", 2500}, {1s, "EX", 1},         {999ms, "PX", 999},
      {1500us, "PX", 1}, {400us, "PX", 1},     {86400s, "EX", 86400}, {3s + 1ns, "PX", 3000},
  };
  for (const auto& [life, unit, n] : cases) {
    const SetExpiry e = setExpiry(life);
    EXPECT_EQ(e.unit, unit) << life.count();
    EXPECT_EQ(e.n, n) << life.count();
  }
}

TEST(RedisValue, PingBackoff) {
  // The next wait is the last one plus one second plus the second argument: 100 + 1000 + 0 = 1100
  // ms. The limit is tested on the last wait, not on the sum, so 29s can lead to 30.5s once, and
  // from there the wait is a flat 30s.
  EXPECT_EQ(nextPingWait(100ms, 0ms), 1100ms);
  EXPECT_EQ(nextPingWait(100ms, 999ms), 2099ms);
  EXPECT_EQ(nextPingWait(29s, 500ms), 30500ms);  // below 30 s still grows
  EXPECT_EQ(nextPingWait(30500ms, 7ms), 30s);
  EXPECT_EQ(nextPingWait(30s, 999ms), 30s);
}

}  // namespace
}  // namespace tarnwick::cache
