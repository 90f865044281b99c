// The Redis backend against a real redis-server on loopback.
#include "cache/redis_cache.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <regex>

#include "support/io_threads.h"
#include "support/log_capture.h"
#include "support/peers_redis.h"

namespace tarnwick::cache {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RedisServer;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Drops the fraction of a second, so 12.9 s becomes 12 s. The round trip test compares times this
// way because an entry comes back with its stored and expiration times in whole seconds.
SysClock::time_point wholeSeconds(SysClock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// One redis-server, with TLS files from pki_, serves the whole suite, so keys outlive the test
// that wrote them and each test uses its own key names. Tests that stop the server or need a
// password start a private one. Each test opens its own client with make, reads through get, and
// checks the warnings that client logged through lines.
class RedisCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::Get();
    tmp_ = new testsupport::TempDir();
    pki_ = new testsupport::TestPKI(tmp_->Path());
    srv_ = new RedisServer(tmp_->Path(), "", pki_);
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was started with the directory and the certificates that the
    // next two lines remove.
    delete srv_;
    delete pki_;
    delete tmp_;
  }

  // Throws instead of asserting, because a fatal gtest assertion cannot be used in a function that
  // returns a value. Every client a test makes logs under the same name_, so a count from lines
  // covers all of them together.
  std::shared_ptr<RedisCache> make(const std::string& url, std::shared_ptr<const util::CertPool> roots = nullptr) {
    const asio::any_io_executor exs[] = {io_.Ex()};
    auto c = NewRedisCache(exs, url, 0ms, log::L().Named(name_), std::move(roots));
    if (!c) throw std::runtime_error(c.error().Message());
    return *c;
  }
  // Runs the coroutine on io_ and blocks until it ends. The test passes no time limit of its own,
  // so a lookup that ends early was ended by the cache.
  GetResult get(RedisCache& c, std::string_view key) { return io_.Run(c.Get(base::Cancellation::Background(), key)); }
  std::vector<std::string> lines(std::initializer_list<std::string_view> parts) const {
    return LogCapture::Get().Lines(name_, parts);
  }
  // Stores v under key and waits until the server has it.
  void storeAndWait(RedisCache& c, const RedisServer& s, const std::string& key, std::string_view v,
                    const std::vector<std::string>& cliPrefix = {}) {
    // Store reports nothing back, so the check asks the server through redis-cli, which does not
    // depend on the client being tested.
    const auto now = SysClock::now();
    c.Store(key, bytesOf(v), now, now + 60s);
    // The prefix goes before the command because redis-cli takes its options first: {"-n", "2"}
    // gives "-n 2 EXISTS pw-key".
    auto args = cliPrefix;
    args.insert(args.end(), {"EXISTS", key});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.Cli(args) == "1"; }, 5s)) << "never stored: " << key;
  }
  static std::shared_ptr<const util::CertPool> pool(const std::filesystem::path& pem) {
    const std::string files[] = {pem.string()};
    auto p = util::LoadCertPool(files);
    if (!p) throw std::runtime_error(p.error().Message());
    return std::make_shared<const util::CertPool>(std::move(*p));
  }
  std::string tcpURL(const RedisServer& s) const { return "redis://127.0.0.1:" + std::to_string(s.Port()); }

  // Static because gtest builds a new fixture object for each test, while the server and its files
  // must last for the whole suite.
  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline testsupport::TestPKI* pki_ = nullptr;
  static inline RedisServer* srv_ = nullptr;
  // A new name for each test, so an expected count such as one "redis get" line is not disturbed
  // by what other tests logged.
  const std::string name_ = LogCapture::UniqueName("redis");
  testsupport::IOThreads io_{2};
};

TEST_F(RedisCacheTest, StoreThenGetOverTCP) {
  auto c = make(tcpURL(*srv_) + "/0");

  const GetResult miss = get(*c, "absent-key");
  EXPECT_FALSE(miss.v);
  EXPECT_EQ(miss.storedTime, SysClock::time_point{});
  EXPECT_EQ(miss.expirationTime, SysClock::time_point{});

  const auto stored = SysClock::now();
  const auto exp = stored + 60s;
  c->Store("rt-key", bytesOf("packed response"), stored, exp);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return srv_->Cli({"EXISTS", "rt-key"}) == "1"; }, 5s));
  const GetResult hit = get(*c, "rt-key");
  ASSERT_TRUE(hit.v);
  EXPECT_EQ(*hit.v, bytesOf("packed response"));
  EXPECT_EQ(hit.storedTime, wholeSeconds(stored));
  EXPECT_EQ(hit.expirationTime, wholeSeconds(exp));
  // PTTL is the time left in milliseconds. It cannot exceed the 60 s between stored and exp, and
  // the lower bound allows the 5 s that the wait above may take. A missing key gives a negative
  // number and fails the first check.
  const long pttl = std::stol(srv_->Cli({"PTTL", "rt-key"}));
  EXPECT_GT(pttl, 55000);
  EXPECT_LE(pttl, 60000);

  // Binary values come back byte for byte.
  std::vector<std::uint8_t> bin(300);
  // 7 is odd, so the first 256 elements take each byte value once, among them zero, CR and LF;
  // element 37 is 259, which wraps to 3.
  for (std::size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<std::uint8_t>(i * 7);
  // The explicit length keeps the zero byte in the key: 3 + 1 + 3 = 7. Without it the string would
  // end after "bin".
  c->Store(std::string("bin\0key", 7), bin, stored, exp);
  // Waits through the client and not redis-cli, because a command line argument cannot carry a
  // zero byte.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return get(*c, std::string("bin\0key", 7)).v != nullptr; }, 5s));
  EXPECT_EQ(*get(*c, std::string("bin\0key", 7)).v, bin);

  // An entry that has already expired is not sent at all.
  c->Store("expired-key", bytesOf("old"), stored - 10s, SysClock::now() - 1ms);
  storeAndWait(*c, *srv_, "after-expired", "x");
  EXPECT_EQ(srv_->Cli({"EXISTS", "expired-key"}), "0");

  EXPECT_FALSE(c->disabled());
  // Hits, misses and an entry dropped for its age are all normal, so none of them may log.
  EXPECT_TRUE(lines({"redis"}).empty());
}

TEST_F(RedisCacheTest, ConcurrentGetsGetTheirOwnReplies) {
  auto c = make(tcpURL(*srv_));
  // Lookup i asks for key i % 40, so each key is asked for ten times; lookup 125 must return
  // "value-5". A reply handed to the wrong waiter shows up as another key's number.
  constexpr int kKeys = 40, kGets = 400;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back("conc-" + std::to_string(i));
    // Removes what an earlier run may have left, so that the EXISTS count below speaks only of the
    // stores made here.
    srv_->Cli({"DEL", keys.back()});
  }
  const auto now = SysClock::now();
  for (int i = 0; i < kKeys; ++i) c->Store(keys[i], bytesOf("value-" + std::to_string(i)), now, now + 60s);
  // Stores may go out on different connections, so the last one seen says nothing of the others.
  std::vector<std::string> exists = {"EXISTS"};
  // EXISTS with several keys answers how many of them exist, so one call returning "40" proves
  // that all the stores arrived.
  exists.insert(exists.end(), keys.begin(), keys.end());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return srv_->Cli(exists) == std::to_string(kKeys); }, 5s));

  std::vector<std::future<GetResult>> fs;
  auto bg = base::Cancellation::Background();
  // All the lookups are started before the first result is awaited, so that many are in flight
  // together.
  for (int i = 0; i < kGets; ++i) fs.push_back(asio::co_spawn(io_.Ex(), c->Get(bg, keys[i % kKeys]), asio::use_future));
  for (int i = 0; i < kGets; ++i) {
    const GetResult r = fs[i].get();
    ASSERT_TRUE(r.v) << i;
    EXPECT_EQ(*r.v, bytesOf("value-" + std::to_string(i % kKeys))) << i;
  }
  EXPECT_TRUE(lines({"redis"}).empty());
}

TEST_F(RedisCacheTest, ShortValueIsAMissWithItsWarning) {
  auto c = make(tcpURL(*srv_));
  // Written with redis-cli, so the value lacks the layout the cache gives its own entries, and ten
  // bytes are too few to unpack. The server itself answered properly, which is why the backend
  // must stay on.
  ASSERT_EQ(srv_->Cli({"SET", "short-key", "0123456789"}), "OK");
  EXPECT_FALSE(get(*c, "short-key").v);
  const auto w = lines({"redis data unpack error", "b is too short"});
  EXPECT_EQ(w.size(), 1u);
  EXPECT_FALSE(c->disabled());
}

TEST_F(RedisCacheTest, WrongTypeIsAMissThenTheBackendComesBack) {
  auto c = make(tcpURL(*srv_));
  storeAndWait(*c, *srv_, "good-key", "good");
  // On a key that holds a string RPUSH would itself fail with WRONGTYPE, so the key is cleared
  // first.
  srv_->Cli({"DEL", "list-key"});
  srv_->Cli({"RPUSH", "list-key", "a"});

  EXPECT_FALSE(get(*c, "list-key").v);
  // Unlike a value that cannot be unpacked, an error reply switches the whole backend off, after
  // one line for the error and one for the switch.
  EXPECT_EQ(lines({"redis get", "WRONGTYPE"}).size(), 1u);
  EXPECT_EQ(lines({"redis temporarily disabled"}).size(), 1u);
  // The first probe answers, so the backend is on again shortly.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !c->disabled(); }, 5s));
  const GetResult r = get(*c, "good-key");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytesOf("good"));
  EXPECT_TRUE(lines({"redis ping failed"}).empty());
}

TEST_F(RedisCacheTest, RedisDownThenBack) {
  // A private server, because stopping the shared one would break the other tests.
  RedisServer s(tmp_->Path());
  auto c = make(tcpURL(s));
  storeAndWait(*c, s, "k", "v1");
  ASSERT_TRUE(get(*c, "k").v);

  s.Stop();
  EXPECT_FALSE(get(*c, "k").v);
  EXPECT_TRUE(c->disabled());
  // While the backend is off, lookups miss without a new attempt or log line, so the counts below
  // must still be one after 21 failed lookups.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(get(*c, "k").v);
  c->Store("k2", bytesOf("dropped"), SysClock::now(), SysClock::now() + 60s);
  EXPECT_EQ(lines({"redis get"}).size(), 1u);
  EXPECT_EQ(lines({"redis temporarily disabled"}).size(), 1u);
  EXPECT_TRUE(lines({"redis set"}).empty());

  // The first probe fails after about 0.1 s and names the next wait: 1.1 s to 2.1 s.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !lines({"redis ping failed"}).empty(); }, 3s));
  // Kept in a named string because the match results hold iterators into it.
  const std::string first = lines({"redis ping failed"}).front();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"re("next_ping": "([0-9.]+)s")re"))) << first;
  const double next = std::stod(m[1]);
  EXPECT_GE(next, 1.1);
  EXPECT_LT(next, 2.1);
  EXPECT_NE(first.find("\"error\":"), std::string::npos);

  // The client keeps its URL, so it can only recover if the server listens on the same port again.
  s.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !c->disabled(); }, 5s));
  storeAndWait(*c, s, "k3", "v3");
  const GetResult r = get(*c, "k3");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytesOf("v3"));
  EXPECT_EQ(lines({"redis temporarily disabled"}).size(), 1u);
}

// A listening socket that nobody accepts from: connections complete and nothing is ever read.
class SilentListener {
 public:
  // Port 0 lets the kernel pick a free port. The kernel also completes connections up to the
  // listen backlog by itself, so a client connects although accept is never called.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("listen failed");
    }
    // Reads back the port the kernel chose, which a still holds as 0.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(RedisCacheTest, ServerThatNeverAnswersCostsTheGetLimit) {
  SilentListener l;
  auto c = make("redis://127.0.0.1:" + std::to_string(l.Port()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(get(*c, "k").v);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Only recorded in the test report; no bound is asserted, so a slow machine cannot fail the test
  // here.
  RecordProperty("get_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The GET's own limit ended it, not the dial limit.
  const auto w = lines({"redis get"});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("context deadline exceeded"), std::string::npos) << w[0];
  EXPECT_EQ(w[0].find("dial"), std::string::npos) << w[0];
  EXPECT_TRUE(c->disabled());
  EXPECT_FALSE(get(*c, "k").v);
  EXPECT_EQ(lines({"redis get"}).size(), 1u);
  // The probe's PING has its own limit as well.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !lines({"redis ping failed"}).empty(); }, 5s));
  EXPECT_NE(lines({"redis ping failed"}).front().find("context deadline exceeded"), std::string::npos);
}

TEST_F(RedisCacheTest, TLSWithTheTestCA) {
  const std::string url = "rediss://127.0.0.1:" + std::to_string(srv_->TLSPort());
  auto c = make(url, pool(pki_->caPem));
  storeAndWait(*c, *srv_, "tls-key", "over tls");
  const GetResult r = get(*c, "tls-key");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytesOf("over tls"));
  // The tabs match warn as the level field of a log line, not as a word inside a message.
  EXPECT_TRUE(lines({"\twarn\t"}).empty());
}

TEST_F(RedisCacheTest, TLSChecksTheCertificate) {
  struct Case {
    std::string url;
    std::filesystem::path ca;
  };
  const std::string port = std::to_string(srv_->TLSPort());
  const Case cases[] = {
      {"rediss://127.0.0.1:" + port, pki_->otherCaPem},  // signed by another CA
      {"rediss://localhost:" + port, pki_->caPem},       // a name the certificate does not carry
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    auto c = make(cs.url, pool(cs.ca));
    EXPECT_FALSE(get(*c, "tls-key").v);
    EXPECT_TRUE(c->disabled());
  }
  // Both clients log under name_, so two lines mean one refused handshake for each case.
  EXPECT_EQ(lines({"redis get", "certificate verify failed"}).size(), 2u);
}

TEST_F(RedisCacheTest, UnixSocket) {
  auto c = make("unix://" + srv_->Socket().string());
  storeAndWait(*c, *srv_, "unix-key", "over unix");
  const GetResult r = get(*c, "unix-key");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytesOf("over unix"));

  auto missing = make("unix://" + (tmp_->Path() / "no-such.sock").string());
  EXPECT_FALSE(get(*missing, "unix-key").v);
  // The error has to name the socket path, so that a wrong path can be recognised from the log.
  EXPECT_EQ(lines({"redis get", "no-such.sock"}).size(), 1u);
}

TEST_F(RedisCacheTest, PasswordAndDatabase) {
  RedisServer s(tmp_->Path(), "s3cret");
  const std::string hp = "127.0.0.1:" + std::to_string(s.Port());
  auto c = make("redis://:s3cret@" + hp + "/2");
  // The "/2" in the URL selects database 2, so redis-cli needs "-n 2" to see the key. The next
  // check shows that it did not land in database 0.
  storeAndWait(*c, s, "pw-key", "with password", {"-n", "2"});
  EXPECT_EQ(s.Cli({"-n", "0", "EXISTS", "pw-key"}), "0");
  const GetResult r = get(*c, "pw-key");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytesOf("with password"));
  EXPECT_TRUE(lines({"\twarn\t"}).empty());

  // A wrong password is refused with WRONGPASS, while a client that sends none gets NOAUTH on its
  // first command. The two clients share a log name, so the error word tells their lines apart.
  const std::pair<std::string, std::string> bad[] = {
      {"redis://:wrong-pw@" + hp, "WRONGPASS"},
      {"redis://" + hp, "NOAUTH"},
  };
  for (const auto& [url, want] : bad) {
    auto b = make(url);
    EXPECT_FALSE(get(*b, "pw-key").v);
    EXPECT_EQ(lines({"redis get", want}).size(), 1u) << want;
  }
  // Nothing in the log ever shows a password.
  EXPECT_TRUE(lines({"s3cret"}).empty());
  EXPECT_TRUE(lines({"wrong-pw"}).empty());
}

TEST_F(RedisCacheTest, ClosedCacheMissesQuietly) {
  auto c = make(tcpURL(*srv_));
  storeAndWait(*c, *srv_, "closed-key", "v");
  EXPECT_TRUE(c->Close().Ok());
  EXPECT_FALSE(get(*c, "closed-key").v);
  // A store after Close is dropped without a warning, and closing again succeeds. Closing is not a
  // failure, so the backend must not count as disabled.
  c->Store("closed-key-2", bytesOf("v"), SysClock::now(), SysClock::now() + 60s);
  EXPECT_TRUE(c->Close().Ok());
  EXPECT_FALSE(c->disabled());
  EXPECT_TRUE(lines({"\twarn\t"}).empty());
}

}  // namespace
}  // namespace tarnwick::cache
