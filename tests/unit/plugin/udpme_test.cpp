/*
 * Runs the UDP upstream against a scripted server on the loopback address, checking both what goes
 * out on the wire and which datagrams are accepted as the answer. The server has its own thread,
 * which unpacks each query, records it and sends back what the test's script returns, while the
 * client side runs on IOThreads with a deadline around each exchange. An answer counts only if it
 * matches the query and carries exactly one OPT record; other datagrams are passed over and the
 * wait goes on.
 */
#include "plugin/udpme.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <mutex>

#include "core/metrics.h"
#include "support/io_threads.h"
#include "support/query.h"

namespace tarnwick::plugin {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::Query;

// A UDP server on 127.0.0.1 that hands each query to a script, which returns the datagrams to send
// back, in order.
class udpResponder {
 public:
  using Script = std::function<std::vector<dns::Msg>(const dns::Msg& q)>;
  explicit udpResponder(Script s) : script_(std::move(s)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // reads it back for Addr.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // recvfrom gives up after 100 ms so that the loop gets to look at stop_; without this the join
    // in the destructor would hang on a quiet socket.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, when the socket is bound and its timeout set. mu_ and seen_ are declared after
    // th_, but all members exist by the time the constructor body runs.
    th_ = std::thread([this] { loop(); });
  }
  ~udpResponder() {
    // The thread must be joined before the close, or it could still be reading from a descriptor
    // number that some other socket has since taken.
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Hands out a copy made under the lock, so a test can look through it while the thread goes on
  // receiving.
  std::vector<dns::Msg> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(65535);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A timeout or error gives -1 and an empty datagram 0; both just lead back to the check of
      // stop_.
      if (n <= 0) continue;
      auto q = dns::Msg::Unpack(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      if (!q) continue;
      {
        // The query is stored before its reply is sent, so a test that has its answer will find
        // the query in Seen.
        std::lock_guard lk(mu_);
        seen_.push_back(*q);
      }
      for (const auto& r : script_(*q)) {
        auto wire = r.Pack();
        if (wire) ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<dns::Msg> seen_;
};

// Builds a valid reply to q, which needs at least one question; tests that want a mismatch spoil
// one field of it afterwards.
dns::Msg answer(const dns::Msg& q, std::array<std::uint8_t, 4> ip, bool withOpt) {
  dns::Msg r;
  r.SetReply(q);
  r.Answer().push_back(dns::NewA(q.question.at(0).name, 300, ip));
  if (withOpt) r.Extra().push_back(dns::NewOPT(1232));
  return r;
}

// The upstream and the query are taken by value, so the coroutine frame owns them across
// suspensions even when the caller passes temporaries.
asio::awaitable<base::Result<dns::MsgPtr>> exchange(std::shared_ptr<udpmeUpstream> u, dns::Msg q,
                                                    std::chrono::milliseconds timeout) {
  auto ctx =
      base::Cancellation::WithTimeout(co_await asio::this_coro::executor, base::Cancellation::Background(), timeout);
  auto r = co_await u->Exchange(ctx, q);
  ctx->Cancel();
  co_return r;
}

TEST(UDPME, Addresses) {
  // A missing port becomes 53, and a bare IPv6 address gains brackets because its own colons would
  // run into the port.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},       {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"}, {"[2001:db8::1]:53", "[2001:db8::1]:53"},
      {"dns.test", "dns.test:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(newUDPME(c.in, false)->Address(), c.want) << c.in;
  EXPECT_TRUE(newUDPME("192.0.2.1", true)->Trusted());
}

TEST(UDPME, QueryWithoutEDNS0GetsOPT512AndTheAnswerLosesIt) {
  IOThreads io;
  udpResponder srv([](const dns::Msg& q) { return std::vector<dns::Msg>{answer(q, {192, 0, 2, 1}, true)}; });
  auto u = newUDPME(srv.Addr(), false);
  const auto q = Query("www.example.test.");
  auto r = io.Run(exchange(u, q, 5s));
  ASSERT_TRUE(r) << r.error().Message();
  // The server's reply did carry an OPT, but the caller sent none and so must not see one.
  EXPECT_EQ((*r)->IsEdns0(), nullptr);
  EXPECT_EQ((*r)->Answer().size(), 1u);

  const auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto* opt = seen[0].IsEdns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_TRUE(opt->name.IsRoot());
  // In an OPT record the class field carries the sender's UDP payload size, so 512 is a size here.
  EXPECT_EQ(opt->klass, 512);
  EXPECT_EQ(opt->ttl, 0u);
  EXPECT_TRUE(opt->rdata.empty());
  EXPECT_TRUE(q.Extra().empty());  // the caller's query is not touched
}

// While timed, its exchanges count under the address as configured, scheme and all.
TEST(UDPME, CountsUnderItsConfiguredAddress) {
  IOThreads io;
  udpResponder srv([](const dns::Msg& q) { return std::vector<dns::Msg>{answer(q, {192, 0, 2, 1}, true)}; });
  // The switch is global, so it is turned off again after the two exchanges.
  core::SetUpstreamTiming(true);
  auto u = newUDPME(srv.Addr(), false);
  auto q = Query("www.example.test.");
  EXPECT_TRUE(io.Run(exchange(u, q, 5s)));
  // The second exchange carries its own OPT, so both ways of sending a query have to be counted.
  q.Extra().push_back(dns::NewOPT(1232));
  EXPECT_TRUE(io.Run(exchange(u, q, 5s)));
  core::SetUpstreamTiming(false);
  std::uint64_t queries = 0, answered = 0;
  for (const auto& s : core::SumUpstreamCounters()) {
    if (s.address != "udpme://" + srv.Addr()) continue;
    queries = s.totals.queries;
    // Answers are spread over latency buckets, and the sum of the buckets gives their number
    // whatever the timing was.
    for (auto n : s.totals.latency) answered += n;
  }
  EXPECT_EQ(queries, 2u);
  EXPECT_EQ(answered, 2u);
}

TEST(UDPME, QueryWithEDNS0GoesOutAsItIsAndKeepsTheAnswersOPT) {
  IOThreads io;
  udpResponder srv([](const dns::Msg& q) { return std::vector<dns::Msg>{answer(q, {192, 0, 2, 1}, true)}; });
  auto q = Query("www.example.test.");
  q.Extra().push_back(dns::NewOPT(1232));
  auto r = io.Run(exchange(newUDPME(srv.Addr(), false), q, 5s));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE((*r)->IsEdns0(), nullptr);
  const auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The whole message is compared, so an added second OPT or a changed payload size would show.
  EXPECT_EQ(seen[0], q);
}

TEST(UDPME, AnswersWithoutOPTAreSkipped) {
  IOThreads io;
  udpResponder srv([](const dns::Msg& q) {
    return std::vector<dns::Msg>{answer(q, {192, 0, 2, 66}, false), answer(q, {192, 0, 2, 1}, true)};
  });
  auto r = io.Run(exchange(newUDPME(srv.Addr(), false), Query("www.example.test."), 5s));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->Answer().size(), 1u);
  EXPECT_EQ(dns::AAddr((*r)->Answer()[0]), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
}

TEST(UDPME, AnswersToAnotherQueryAreSkipped) {
  IOThreads io;
  udpResponder srv([](const dns::Msg& q) {
    // Each of the first four replies is wrong in one way: name, id, response flag or a second OPT.
    // The good one comes last, so a single exchange has to get past them all.
    auto otherName = answer(q, {192, 0, 2, 66}, true);
    otherName.question[0].name = *dns::Name::FromText("evil.test.");
    auto otherId = answer(q, {192, 0, 2, 66}, true);
    otherId.hdr.id ^= 1;
    auto notResponse = answer(q, {192, 0, 2, 66}, true);
    notResponse.hdr.response = false;
    auto twoOpts = answer(q, {192, 0, 2, 66}, true);
    twoOpts.Extra().push_back(dns::NewOPT(1232));
    return std::vector<dns::Msg>{otherName, otherId, notResponse, twoOpts, answer(q, {192, 0, 2, 1}, true)};
  });
  auto r = io.Run(exchange(newUDPME(srv.Addr(), false), Query("www.example.test."), 5s));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->Answer().size(), 1u);
  EXPECT_EQ(dns::AAddr((*r)->Answer()[0]), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
}

TEST(UDPME, OnlyAnswersWithoutOPTEndAtTheDeadline) {
  IOThreads io;
  udpResponder srv([](const dns::Msg& q) { return std::vector<dns::Msg>{answer(q, {192, 0, 2, 66}, false)}; });
  // The only reply is passed over, so nothing but the 300 ms deadline can end this exchange.
  auto r = io.Run(exchange(newUDPME(srv.Addr(), false), Query("www.example.test."), 300ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().Message();
}

}  // namespace
}  // namespace tarnwick::plugin
