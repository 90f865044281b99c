#include "util/util.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/run.h"

namespace tarnwick::util {
namespace {

namespace fs = std::filesystem;

TEST(GetIPFromAddr, KeepsTheAddressForm) {
  const auto v4 = asio::ip::make_address("192.0.2.1");
  EXPECT_EQ(GetIPFromAddr(asio::ip::udp::endpoint(v4, 53)), v4);
  EXPECT_EQ(GetIPFromAddr(asio::ip::tcp::endpoint(asio::ip::make_address("2001:db8::1"), 53)),
            asio::ip::make_address("2001:db8::1"));
  EXPECT_TRUE(GetIPFromAddr(asio::ip::udp::endpoint(v4, 53))->is_v4());  // 4-byte form kept
  EXPECT_EQ(GetIPFromAddr(asio::ip::make_network_v4("192.0.2.0/24")), asio::ip::make_address("192.0.2.0"));
}

dns::Msg query() {
  dns::Msg q = dns::Msg::NewQuery(*dns::Name::FromText("www.example.test."), dns::TypeA, 1);
  return q;
}

TEST(GetMsgKey, OnlyTheIDIsLeftOut) {
  const dns::Msg q1 = query();
  dns::Msg q2 = query();
  q2.hdr.id = 2;
  auto k1 = GetMsgKey(q1, 0), k2 = GetMsgKey(q2, 0);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(k1->size(), q1.Len());
  EXPECT_EQ((*k1)[0], 0);
  EXPECT_EQ((*k1)[1], 0);
  auto packed = *q1.Pack();
  EXPECT_EQ(k1->substr(2), std::string(packed.begin() + 2, packed.end()));

  auto salted = *GetMsgKey(q1, 0x1234);
  EXPECT_EQ(salted[0], 0x12);
  EXPECT_EQ(salted[1], 0x34);
  EXPECT_EQ(salted.substr(2), k1->substr(2));

  dns::Msg noRD = query();
  noRD.hdr.recursion_desired = false;
  dns::Msg edns = query();
  edns.Extra().push_back(dns::NewOPT(1232));
  dns::Msg upper = dns::Msg::NewQuery(*dns::Name::FromText("WWW.example.test."), dns::TypeA, 1);
  for (const auto* m : {&noRD, &edns, &upper}) EXPECT_NE(*GetMsgKey(*m, 0), *k1);
}

// Stored entries (in Redis, across restarts) are found by these bytes: they must not move.
TEST(GetMsgKey, PinnedBytes) {
  const std::string want(
      "\x12\x34"                          // salt
      "\x01\x00"                          // RD
      "\x00\x01\x00\x00\x00\x00\x00\x00"  // one question
      "\x03www\x07"
      "example\x04test\x00"  // no compression
      "\x00\x01\x00\x01",    // A, IN
      34);
  EXPECT_EQ(*GetMsgKey(query(), 0x1234), want);

  // Packed in place, into a buffer too small (spilling) or large enough, the key is the same.
  for (std::size_t size : {std::size_t{8}, std::size_t{512}}) {
    std::vector<std::uint8_t> buf(size), spill;
    auto k = PackMsgKey(query(), 0x1234, buf, spill);
    ASSERT_TRUE(k) << size;
    EXPECT_EQ(*k, want) << size;
    EXPECT_EQ(k->data(), reinterpret_cast<const char*>(size == 8 ? spill.data() : buf.data())) << size;
  }
}

TEST(GetMsgKey, FollowsTheCompressionFlag) {
  dns::Msg r = query();
  r.Answer().push_back(dns::NewA(*dns::Name::FromText("www.example.test."), 60, {192, 0, 2, 1}));
  r.compress = false;
  auto plain = *GetMsgKey(r, 0);
  r.compress = true;
  auto compressed = *GetMsgKey(r, 0);
  EXPECT_LT(compressed.size(), plain.size());
  EXPECT_EQ(compressed.size(), r.Len());
}

class CertPoolTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("tarnwick-certs-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& body) {
    auto p = (dir / name).string();
    std::ofstream(p) << body;
    return p;
  }
};

constexpr const char* kCA = R"(-----BEGIN CERTIFICATE-----
MIIBeTCCAR+gAwIBAgIUUaIPeAipYXgEiGcTbj4koONK+EgwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHVGVzdCBDQTAeFw0yNjEyMjAyMTQzMDBaFw0zNjEyMTcyMTQz
MDBaMBIxEDAOBgNVBAMMB1Rlc3QgQ0EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC
AASDVJv+ZXul8p9QE7RzcOZPNCZi3jNOfYdCe918xuEusEdntm3aesN10Jj2S9AS
PPxciz3LPOqOkOkmi0VZnu7yo1MwUTAdBgNVHQ4EFgQUGkMPRZfwMY/pkszIFYN0
muLxrLQwHwYDVR0jBBgwFoAUGkMPRZfwMY/pkszIFYN0muLxrLQwDwYDVR0TAQH/
BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiAZoBM7AsttRUkQ+pgv6RIIDEtG2fA8
rSWqO8E37JVRaQIhAI1V8LAdQLCOfbUmjxByAZXEzR6GReVzdFM3WREdVq+y
-----END CERTIFICATE-----
)";
constexpr const char* kOther = R"(-----BEGIN CERTIFICATE-----
MIIBdjCCARugAwIBAgIUC4/03HNuFOBa0RMcuCMGgbVw74swCgYIKoZIzj0EAwIw
EDEOMAwGA1UEAwwFT3RoZXIwHhcNMjYxMjIwMjE0MzAwWhcNMzYxMjE3MjE0MzAw
WjAQMQ4wDAYDVQQDDAVPdGhlcjBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABCop
OPLIgTcDlxKwpn8RI/InshuXj9t3y3cQEYO4HLOiHzxSFds+eJfboJBnCYFfmWx6
abJZ9+YEUx92CEum+PajUzBRMB0GA1UdDgQWBBQ2rQIKm883c6IzYCt5rW9jOnZv
jjAfBgNVHSMEGDAWgBQ2rQIKm883c6IzYCt5rW9jOnZvjjAPBgNVHRMBAf8EBTAD
AQH/MAoGCCqGSM49BAMCA0kAMEYCIQDg3hqb8BafohGAJbO7CMbeT+2xY9a7zkkT
O4TGjlgQvwIhALuaEcF96vGlj2yFwP5LrogZY7zkFoSlVMq2eKbuaB9w
-----END CERTIFICATE-----
)";
constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgxq1cW5rPJdp569rv
873ML9z66cVBYWSqF2EWAAZQV0yhRANCAASDVJv+ZXul8p9QE7RzcOZPNCZi3jNO
fYdCe918xuEusEdntm3aesN10Jj2S9ASPPxciz3LPOqOkOkmi0VZnu7y
-----END PRIVATE KEY-----
)";

TEST_F(CertPoolTest, LoadsEveryCertificateOfEveryFile) {
  const std::vector<std::string> files{write("a.pem", std::string(kKey) + kCA + kOther), write("b.pem", kCA)};
  auto pool = LoadCertPool(files);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ(pool->Len(), 2u);  // the duplicate in b.pem adds nothing

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  pool->Install(ctx);
  EXPECT_EQ(SSL_CTX_get_cert_store(ctx), pool->Store());
  SSL_CTX_free(ctx);  // the store outlives the context: the pool still owns it
  EXPECT_EQ(pool->Len(), 2u);

  auto empty = LoadCertPool({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Len(), 0u);
}

TEST_F(CertPoolTest, Errors) {
  const auto keyOnly = write("key.pem", kKey);
  const std::vector<std::string> withKey{write("ok.pem", kCA), keyOnly};
  auto r = LoadCertPool(withKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no certificate was successfully parsed in " + keyOnly);

  const std::vector<std::string> missing{(dir / "nope.pem").string()};
  r = LoadCertPool(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Code() == std::errc::no_such_file_or_directory) << r.error().Message();
}

TEST(Text, Splitting) {
  auto words = SplitLine("  a  b\tc ");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b\tc");
  EXPECT_TRUE(SplitLine("   ").empty());

  EXPECT_EQ(RemoveComment("a b", "#"), "a b");
  EXPECT_EQ(RemoveComment("# all", "#"), "");
  EXPECT_EQ(RemoveComment("a # b # c", "#"), "a ");

  struct Case {
    std::string_view sep, before, after;
    bool found;
  };
  for (auto c : {Case{":", "domain", "example", true}, {"/", "", "", false}, {"", "", "domain:example", true}}) {
    auto got = SplitString2("domain:example", c.sep);
    EXPECT_EQ(got.before, c.before) << c.sep;
    EXPECT_EQ(got.after, c.after) << c.sep;
    EXPECT_EQ(got.found, c.found) << c.sep;
  }
  auto tail = SplitString2("a::b::c", "::");
  EXPECT_EQ(tail.before, "a");
  EXPECT_EQ(tail.after, "b::c");
}

// A matcher with a fixed answer that counts how often it was asked.
struct Fixed : core::Matcher {
  explicit Fixed(base::Result<bool> r) : r(std::move(r)) {}
  asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr&, core::Context&) override {
    calls++;
    co_return r;
  }
  base::Result<bool> r;
  int calls = 0;
};

TEST(BoolLogic, ShortCircuitsAndPassesErrorsOn) {
  asio::io_context io;
  auto ctx = base::Cancellation::Background();
  core::Context qctx;
  auto yes = std::make_shared<Fixed>(true), no = std::make_shared<Fixed>(false);
  const auto boom = base::Error::New("boom");
  auto bad = std::make_shared<Fixed>(base::Fail(boom));
  auto eval = [&](std::vector<core::MatcherPtr> ms, bool and_) {
    return testsupport::RunSync(
        io, [&, ms]() -> asio::awaitable<base::Result<bool>> { co_return co_await BoolLogic(ctx, qctx, ms, and_); }());
  };
  struct Case {
    std::vector<core::MatcherPtr> ms;
    bool and_, want;
  };
  const Case cases[] = {
      {{}, true, false},        {{}, false, false},       {{yes, yes}, true, true}, {{yes, no}, true, false},
      {{no, bad}, true, false}, {{no, no}, false, false}, {{no, yes}, false, true}, {{yes, bad}, false, true},
  };
  for (const auto& c : cases) {
    auto r = eval(c.ms, c.and_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.ms.size() << " matchers, and=" << c.and_;
  }
  EXPECT_EQ(bad->calls, 0) << "the walk must stop at the deciding matcher";

  const int noCalls = no->calls;
  auto r = eval({yes, bad, no}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(boom));
  EXPECT_EQ(no->calls, noCalls) << "no matcher is asked after an error";
}

TEST(ClosedChan, ReportsWithoutBlocking) {
  base::Signal s;
  EXPECT_FALSE(ClosedChan(s));
  s.Fire();
  EXPECT_TRUE(ClosedChan(s));
  auto c = base::Cancellation::WithCancel(base::Cancellation::Background());
  EXPECT_FALSE(ClosedChan(*c));
  c->Cancel();
  EXPECT_TRUE(ClosedChan(*c));
}

}  // namespace
}  // namespace tarnwick::util
