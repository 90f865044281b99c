#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns/msg.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;

// Answers by the first label of the name: "bigN" gets N A records, "slow" waits 300 ms first,
// "wait" waits for its context to end and answers nothing, "fail" returns an error, "throw" throws.
class TestHandler : public Handler {
 public:
  // Counts only "wait" queries whose context was canceled, not those ended by a deadline or by the
  // 20 s timer.
  std::atomic<int> canceled{0};
  std::atomic<int> calls{0};
  // Guards metas, which both loop threads may append to while the test thread reads.
  std::mutex mu;
  std::vector<core::RequestMeta> metas;

  asio::awaitable<base::Error> ServeDNS(const base::CancellationPtr& ctx, dns::MsgPtr q, ResponseWriter& w,
                                        core::RequestMetaPtr meta) override {
    using namespace asio::experimental::awaitable_operators;
    ++calls;
    {
      std::lock_guard lk(mu);
      metas.push_back(*meta);
    }
    const std::string name = q->question.at(0).name.String();
    const std::string label = name.substr(0, name.find('.'));
    auto ex = co_await asio::this_coro::executor;
    if (label == "wait") {
      asio::steady_timer t(ex, 20s);
      co_await (ctx->Wait() || t.async_wait(asio::use_awaitable));
      if (ctx->Err() == base::ErrCanceled()) ++canceled;
      co_return base::Error{};
    }
    if (label == "fail") co_return base::Error::New("test failure");
    if (label == "throw") throw std::runtime_error("test throw");
    if (label == "slow") {
      asio::steady_timer t(ex, 300ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    dns::Msg r;
    r.SetReply(*q);
    int n = 1;
    if (label.rfind("big", 0) == 0) n = std::stoi(label.substr(3));
    for (int i = 0; i < n; ++i) {
      r.Answer().push_back(dns::NewA(q->question[0].name, 60, {198, 51, 100, static_cast<std::uint8_t>(i)}));
    }
    if (const dns::RR* opt = q->IsEdns0()) r.Extra().push_back(dns::NewOPT(dns::OptUDPSize(*opt)));
    co_return co_await w.Write(r);
  }
};

std::vector<std::uint8_t> queryWire(const std::string& name, std::uint16_t id, std::optional<std::uint16_t> edns = {},
                                    bool qr = false) {
  dns::Msg q = dns::Msg::NewQuery(dns::Name::FromText(name).value(), dns::TypeA, id);
  if (edns) q.Extra().push_back(dns::NewOPT(*edns));
  q.hdr.response = qr;
  return q.Pack().value();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Blocking loopback client sockets with generous timeouts.
class Client {
 public:
  explicit Client(int type) : fd_(::socket(AF_INET, type, 0)) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(const std::vector<std::uint8_t>& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }
  // The client sends nothing more but still reads.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of the orderly end of stream.
  void Reset() {
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  bool SendFramed(std::vector<std::vector<std::uint8_t>> msgs) {
    std::vector<std::uint8_t> all;
    for (auto& m : msgs) {
      all.push_back(static_cast<std::uint8_t>(m.size() >> 8));
      all.push_back(static_cast<std::uint8_t>(m.size()));
      all.insert(all.end(), m.begin(), m.end());
    }
    return Send(all);
  }
  // One datagram, or nothing within the receive timeout.
  std::optional<std::vector<std::uint8_t>> RecvDatagram() {
    std::vector<std::uint8_t> b(65536);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // One frame; nullopt at end of stream or timeout.
  std::optional<dns::Msg> RecvFrame() {
    std::uint8_t head[2];
    if (!readExact(head, 2)) return std::nullopt;
    std::vector<std::uint8_t> b((head[0] << 8) | head[1]);
    if (!readExact(b.data(), b.size())) return std::nullopt;
    auto m = dns::Msg::Unpack(b);
    if (!m) return std::nullopt;
    return *m;
  }
  // True when the peer closed the stream within the timeout (no data, end of stream).
  bool WaitClosed(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    std::uint8_t c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
  }
  bool Readable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
  }

 private:
  bool readExact(std::uint8_t* p, std::size_t n) {
    // A stream may deliver fewer bytes than asked for, so this goes on until n are read. End of
    // stream and timeout both fail it.
    while (n) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_;
};

// Sleeps between checks rather than running the loop, because the server advances on its own
// threads.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<TestHandler>();
    srv.DNSHandler = handler;
    srv.Logger = log::L().Named("server");
    // The work guard keeps both run calls from returning while no socket is open yet.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  void TearDown() override {
    // The order matters: the serve coroutines need running loop threads to finish, so the loop is
    // stopped only after their futures are ready.
    srv.Close();
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      // Calling get empties the future, so a test that has already collected its results must
      // clear the list.
      EXPECT_TRUE(f.get().Is(ErrServerClosed()));
    }
    work.reset();
    // Query tasks still waiting on timers are abandoned with the loop.
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  std::uint16_t startUDP() {
    // Port 0 lets the kernel pick a free one. It has to be read before the socket is moved into
    // the server.
    udp::socket s(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    TuneUDPSocket(s, srv.Logger);
    const auto port = s.local_endpoint().port();
    results.push_back(asio::co_spawn(ioc, srv.ServeUDP(std::move(s)), asio::use_future));
    return port;
  }
  std::uint16_t startTCP() {
    // This constructor already listens, so a client can connect before ServeTCP has started to
    // accept.
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = a.local_endpoint().port();
    results.push_back(asio::co_spawn(ioc, srv.ServeTCP(std::move(a)), asio::use_future));
    return port;
  }

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<TestHandler> handler;
  Server srv;
  std::vector<std::future<base::Error>> results;
};

TEST_F(ServerTest, UDPAnswersAreTruncatedToTheClientsSize) {
  const auto port = startUDP();
  struct Case {
    const char* name;
    std::optional<std::uint16_t> edns;
    std::size_t limit;
    bool wantTC;
    std::size_t wantAnswers;  // 0: some, fewer than asked
  };
  const Case cases[] = {
      // 25 records fit into 512 bytes only with compression.
      {"big25", std::nullopt, 512, false, 25}, {"big100", std::nullopt, 512, true, 0}, {"big100", 1232, 1232, true, 0},
      {"big60", 1232, 1232, false, 60},        {"big100", 100, 512, true, 0},
  };
  std::uint16_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " edns " + std::to_string(c.edns.value_or(0)));
    Client cl(SOCK_DGRAM);
    ASSERT_TRUE(cl.Connect(port));
    ASSERT_TRUE(cl.Send(queryWire(std::string(c.name) + ".test.", id, c.edns)));
    auto wire = cl.RecvDatagram();
    ASSERT_TRUE(wire);
    EXPECT_LE(wire->size(), c.limit);
    auto r = dns::Msg::Unpack(*wire);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hdr.id, id);
    EXPECT_EQ(r->hdr.truncated, c.wantTC);
    if (c.wantAnswers) {
      EXPECT_EQ(r->Answer().size(), c.wantAnswers);
    } else {
      EXPECT_GT(r->Answer().size(), 0u);
      EXPECT_LT(r->Answer().size(), 100u);
      // The room was used, not just a bare 512-byte answer.
      EXPECT_GT(wire->size(), c.limit - 40);
    }
    EXPECT_EQ(r->IsEdns0() != nullptr, c.edns.has_value());
    ++id;
  }
  std::lock_guard lk(handler->mu);
  ASSERT_FALSE(handler->metas.empty());
  EXPECT_TRUE(handler->metas[0].FromUDP);
  ASSERT_TRUE(handler->metas[0].ClientIP);
  EXPECT_EQ(handler->metas[0].ClientIP->to_string(), "127.0.0.1");
}

// The log file every test of this process writes to from here on.
std::string logToTempFile() {
  char path[] = "/tmp/tarnwick-server-test-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  if (log::RedirectToFile(path)) return {};
  return path;
}

TEST_F(ServerTest, RandomDatagramAndHandlerErrorAreLoggedAndServingGoesOn) {
  const std::string path = logToTempFile();
  ASSERT_FALSE(path.empty());
  const auto port = startUDP();

  Client cl(SOCK_DGRAM);
  ASSERT_TRUE(cl.Connect(port));
  const std::vector<std::uint8_t> junk = {0xde, 0xad, 0xbe, 0xef, 0x01};
  ASSERT_TRUE(cl.Send(junk));
  ASSERT_TRUE(cl.Send(queryWire("fail.test.", 76)));   // a handler error is logged, not answered
  ASSERT_TRUE(cl.Send(queryWire("throw.test.", 75)));  // so is a handler that throws
  ASSERT_TRUE(cl.Send(queryWire("ok.test.", 77)));
  auto wire = cl.RecvDatagram();
  ASSERT_TRUE(wire);
  auto r = dns::Msg::Unpack(*wire);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.id, 77);

  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = readFile(path);
    return text.find("invalid msg") != std::string::npos && text.find("handler err") != std::string::npos &&
           text.find("query task failed") != std::string::npos;
  }));
  EXPECT_NE(text.find("test failure"), std::string::npos) << text;
  EXPECT_NE(text.find("test throw"), std::string::npos) << text;
  EXPECT_NE(text.find("throw.test. A"), std::string::npos) << text;
  EXPECT_EQ(handler->calls, 3);  // the junk never reached the handler
  EXPECT_NE(text.find("\"error\""), std::string::npos) << text;
  // The datagram's bytes are shown only at debug level.
  EXPECT_EQ(text.find("3q2+7wE="), std::string::npos) << text;
  log::SetLevel(log::Level::Debug);
  ASSERT_TRUE(cl.Send({0xde, 0xad, 0xbe, 0xef, 0x02}));
  const bool dumped = eventually([&] { return readFile(path).find("\"msg\": \"3q2+7wI=\"") != std::string::npos; });
  log::SetLevel(log::Level::Info);
  EXPECT_TRUE(dumped) << readFile(path);
  std::remove(path.c_str());
}

// A flood of invalid datagrams writes a few lines a second; the lines written and the counts they
// report as suppressed add up to every datagram sent.
TEST_F(ServerTest, FloodOfInvalidDatagramsWritesFewLines) {
  const std::string path = logToTempFile();
  ASSERT_FALSE(path.empty());
  const auto port = startUDP();
  Client cl(SOCK_DGRAM);
  ASSERT_TRUE(cl.Connect(port));
  constexpr int kFlood = 2000;
  const std::vector<std::uint8_t> junk = {0x01, 0x02, 0x03};
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(cl.Send(junk));
  // A query behind the flood is answered, so every datagram before it has been read.
  ASSERT_TRUE(cl.Send(queryWire("ok.test.", 9)));
  ASSERT_TRUE(cl.RecvDatagram());
  // One more in the next second of the limiter: its line reports what was held back.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(cl.Send(junk));
  ASSERT_TRUE(cl.Send(queryWire("ok.test.", 10)));
  ASSERT_TRUE(cl.RecvDatagram());

  std::string text;
  std::uint64_t lines = 0, suppressed = 0;
  ASSERT_TRUE(eventually([&] {
    text = readFile(path);
    lines = 0;
    suppressed = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("invalid msg") == std::string::npos) continue;
      ++lines;
      if (auto at = line.find("\"suppressed\": "); at != std::string::npos) {
        suppressed += std::stoull(line.substr(at + 14));
      }
    }
    return lines + suppressed == kFlood + 1;
  })) << "lines "
      << lines << " suppressed " << suppressed;
  EXPECT_LE(lines, 20u);
  EXPECT_GT(suppressed, 0u);
  std::remove(path.c_str());
}

TEST_F(ServerTest, TCPSilentClientIsDroppedAfterHalfASecond) {
  const auto port = startTCP();
  Client silent(SOCK_STREAM);
  ASSERT_TRUE(silent.Connect(port));
  // Dropped long before the 10 s idle timeout.
  EXPECT_TRUE(silent.WaitClosed(5000));

  // After a first query the client may pause for more than 500 ms.
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  ASSERT_TRUE(cl.SendFramed({queryWire("a.test.", 1)}));
  ASSERT_TRUE(cl.RecvFrame());
  // Three times the half second allowed for the first query. A close would also make the socket
  // readable, so this shows the connection stayed open.
  EXPECT_FALSE(cl.Readable(1500));
  ASSERT_TRUE(cl.SendFramed({queryWire("b.test.", 2)}));
  auto r = cl.RecvFrame();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.id, 2);
  std::lock_guard lk(handler->mu);
  EXPECT_FALSE(handler->metas.at(0).FromUDP);
  EXPECT_EQ(handler->metas.at(0).ClientIP->to_string(), "127.0.0.1");
}

TEST_F(ServerTest, TCPIdleTimeoutEndsAnIdleConnection) {
  // Set before serving starts, while no connection can be reading it.
  srv.IdleTimeout = 1s;
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  ASSERT_TRUE(cl.SendFramed({queryWire("a.test.", 1)}));
  ASSERT_TRUE(cl.RecvFrame());
  // Shorter than the default idle timeout of 10 s, so a server that ignored the setting would fail
  // here.
  EXPECT_TRUE(cl.WaitClosed(8000));
}

TEST_F(ServerTest, TCPPipelinedQueriesAnsweredAsTheyFinish) {
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  ASSERT_TRUE(cl.SendFramed({queryWire("slow.test.", 1), queryWire("fast.test.", 2)}));
  auto first = cl.RecvFrame();
  auto second = cl.RecvFrame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->hdr.id, 2);
  EXPECT_EQ(second->hdr.id, 1);
  // TCP answers are not held to 512 bytes.
  ASSERT_TRUE(cl.SendFramed({queryWire("big100.test.", 3)}));
  auto big = cl.RecvFrame();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Answer().size(), 100u);
  EXPECT_FALSE(big->hdr.truncated);
}

// A burst of pipelined queries, answered together: every answer comes back once, whole, with the
// records its query asked for, while the client reads slowly enough for the answers to queue.
TEST_F(ServerTest, TCPBurstOfPipelinedQueriesIsAnsweredWhole) {
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  constexpr int kQueries = 400;
  std::vector<std::vector<std::uint8_t>> qs;
  for (int i = 0; i < kQueries; ++i) qs.push_back(queryWire("big" + std::to_string(1 + i % 40) + ".test.", i));
  ASSERT_TRUE(cl.SendFramed(qs));
  std::set<std::uint16_t> ids;
  for (int i = 0; i < kQueries; ++i) {
    if (i == 10) std::this_thread::sleep_for(100ms);
    auto a = cl.RecvFrame();
    ASSERT_TRUE(a) << "answer " << i;
    EXPECT_TRUE(ids.insert(a->hdr.id).second) << "answered twice: " << a->hdr.id;
    EXPECT_EQ(a->Answer().size(), static_cast<std::size_t>(1 + a->hdr.id % 40)) << a->hdr.id;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kQueries));
}

// The reader buffers what the client sends: a frame cut into pieces, a frame larger than the
// reader's first buffer and a frame right behind it in the same segment all come out whole.
TEST_F(ServerTest, TCPFramesSplitLargeAndBackToBackAreRead) {
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  const auto small = queryWire("split.test.", 1);
  std::vector<std::uint8_t> framed{0, static_cast<std::uint8_t>(small.size())};
  framed.insert(framed.end(), small.begin(), small.end());
  for (std::size_t i = 0; i < framed.size(); i += 5) {
    ASSERT_TRUE(cl.Send({framed.begin() + static_cast<std::ptrdiff_t>(i),
                         framed.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5, framed.size()))}));
    std::this_thread::sleep_for(2ms);
  }
  auto r = cl.RecvFrame();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.id, 1);

  dns::Msg big = dns::Msg::NewQuery(dns::Name::FromText("large.test.").value(), dns::TypeA, 2);
  for (int i = 0; i < 400; ++i) {
    big.Answer().push_back(dns::NewA(big.question[0].name, 60, {192, 0, 2, static_cast<std::uint8_t>(i)}));
  }
  auto bigWire = big.Pack().value();
  ASSERT_GT(bigWire.size(), 4096u);
  ASSERT_TRUE(cl.SendFramed({bigWire, queryWire("behind.test.", 3)}));
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto a = cl.RecvFrame();
    ASSERT_TRUE(a);
    ids.insert(a->hdr.id);
  }
  EXPECT_EQ(ids, (std::set<std::uint16_t>{2, 3}));
}

// More datagrams than one batched receive takes are all answered.
TEST_F(ServerTest, UDPBurstIsAnsweredWhole) {
  const auto port = startUDP();
  Client cl(SOCK_DGRAM);
  ASSERT_TRUE(cl.Connect(port));
  constexpr int kBurst = 100;
  for (int i = 1; i <= kBurst; ++i) ASSERT_TRUE(cl.Send(queryWire("burst.test.", static_cast<std::uint16_t>(i))));
  std::set<std::uint16_t> ids;
  for (int i = 0; i < kBurst; ++i) {
    auto d = cl.RecvDatagram();
    ASSERT_TRUE(d) << "answers so far: " << ids.size();
    auto m = dns::Msg::Unpack(*d);
    ASSERT_TRUE(m);
    ids.insert(m->hdr.id);
  }
  // Exactly 100 datagrams were read, so 100 different ids rule out both losses and duplicates.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBurst));
}

TEST_F(ServerTest, TCPClientResetCancelsItsQueries) {
  srv.IdleTimeout = 60s;  // only the reset can end the query in time
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  ASSERT_TRUE(cl.SendFramed({queryWire("wait.test.", 1)}));
  ASSERT_TRUE(eventually([&] { return handler->calls == 1; }));
  cl.Reset();
  EXPECT_TRUE(eventually([&] { return handler->canceled == 1; }));
}

// A client that shuts down its side after its queries still gets every answer, also those that
// finish after the end of its stream; then the connection closes.
TEST_F(ServerTest, TCPHalfClosedClientGetsItsAnswers) {
  srv.IdleTimeout = 60s;  // the close must come from the last answer, not the idle timeout
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  ASSERT_TRUE(cl.SendFramed({queryWire("slow.test.", 1), queryWire("a.test.", 2), queryWire("big50.test.", 3)}));
  cl.ShutdownWrite();
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto a = cl.RecvFrame();
    ASSERT_TRUE(a) << "answers so far: " << ids.size();
    ids.insert(a->hdr.id);
  }
  EXPECT_EQ(ids, (std::set<std::uint16_t>{1, 2, 3}));
  EXPECT_TRUE(cl.WaitClosed(5000));
  EXPECT_EQ(handler->canceled, 0);
}

// A query that never finishes does not hold a half-closed connection open past the idle timeout.
TEST_F(ServerTest, TCPHalfClosedClientIsDroppedAtTheIdleTimeout) {
  srv.IdleTimeout = 1s;
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  ASSERT_TRUE(cl.SendFramed({queryWire("a.test.", 1), queryWire("wait.test.", 2)}));
  cl.ShutdownWrite();
  auto a = cl.RecvFrame();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hdr.id, 1);
  EXPECT_TRUE(cl.WaitClosed(8000));
  EXPECT_TRUE(eventually([&] { return handler->canceled == 1; }));
}

// A message with QR set is an answer sent to the server: it is dropped, never handed on, and the
// client's queries around it are served.
TEST_F(ServerTest, ResponsesSentAsQueriesAreDropped) {
  const auto uport = startUDP();
  const auto tport = startTCP();
  Client u(SOCK_DGRAM);
  ASSERT_TRUE(u.Connect(uport));
  ASSERT_TRUE(u.Send(queryWire("qr.test.", 1, {}, true)));
  ASSERT_TRUE(u.Send(queryWire("ok.test.", 2)));
  auto d = u.RecvDatagram();
  ASSERT_TRUE(d);
  EXPECT_EQ(dns::Msg::Unpack(*d)->hdr.id, 2);

  Client t(SOCK_STREAM);
  ASSERT_TRUE(t.Connect(tport));
  ASSERT_TRUE(t.SendFramed({queryWire("qr.test.", 3, {}, true), queryWire("ok.test.", 4)}));
  auto f = t.RecvFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hdr.id, 4);
  EXPECT_EQ(handler->calls, 2);
  // Nothing else comes: the dropped message got no answer, on either socket.
  EXPECT_FALSE(u.Readable(300));
  EXPECT_FALSE(t.Readable(300));
}

// An answer too large for a frame when written plain goes out compressed; one too large even then
// is replaced by a SERVFAIL, so the client is never left without an answer.
TEST_F(ServerTest, TCPLargeAnswersAreCompressedOrReplacedBySERVFAIL) {
  const auto port = startTCP();
  struct Case {
    const char* name;
    std::uint8_t rcode;
    std::size_t answers;
  };
  // 4000 A records take 112,000 bytes plain and 64,000 compressed; 5000 take 80,000 compressed.
  const Case cases[] = {{"big4000.test.", dns::RcodeSuccess, 4000}, {"big5000.test.", dns::RcodeServerFailure, 0}};
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  std::uint16_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cl.SendFramed({queryWire(c.name, id)}));
    auto a = cl.RecvFrame();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->hdr.id, id);
    EXPECT_EQ(a->hdr.rcode, c.rcode);
    EXPECT_EQ(a->Answer().size(), c.answers);
    ASSERT_EQ(a->question.size(), 1u);
    EXPECT_EQ(a->question[0].name.String(), c.name);
    ++id;
  }
  // The connection still serves.
  ASSERT_TRUE(cl.SendFramed({queryWire("a.test.", 9)}));
  auto a = cl.RecvFrame();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->hdr.id, 9);
}

TEST_F(ServerTest, TCPHandlerErrorClosesTheConnection) {
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  ASSERT_TRUE(cl.SendFramed({queryWire("fail.test.", 1)}));
  // WaitClosed is false if data comes first, so this also shows that the failed query got no
  // answer.
  EXPECT_TRUE(cl.WaitClosed(5000));
}

TEST_F(ServerTest, TCPGarbageFrameClosesQuietly) {
  const auto port = startTCP();
  Client cl(SOCK_STREAM);
  ASSERT_TRUE(cl.Connect(port));
  // The length prefix is correct, but three bytes cannot hold a DNS header. The connection ends
  // before the handler is called.
  ASSERT_TRUE(cl.SendFramed({{0x01, 0x02, 0x03}}));
  EXPECT_TRUE(cl.WaitClosed(5000));
  EXPECT_EQ(handler->calls, 0);
}

TEST_F(ServerTest, CloseEndsServingAndRefusesNewServing) {
  const auto uport = startUDP();
  startTCP();
  Client cl(SOCK_DGRAM);
  ASSERT_TRUE(cl.Connect(uport));
  ASSERT_TRUE(cl.Send(queryWire("a.test.", 1)));
  // The answer proves that UDP serving was under way when Close is called.
  ASSERT_TRUE(cl.RecvDatagram());
  srv.Close();
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().Message(), "server closed");
  }
  // These futures are used up, and TearDown would wait on them again. It then checks only the two
  // serve calls made below on the closed server.
  results.clear();
  EXPECT_TRUE(srv.Closed());
  // A serve call on a closed server returns at once.
  startUDP();
  startTCP();
}

// UDP sockets bound with SO_REUSEPORT to one loopback port, member i on ios[i]; empty when the
// option or a bind fails.
std::vector<udp::socket> reusePortGroup(const std::vector<asio::io_context*>& ios) {
  std::vector<udp::socket> group;
  std::uint16_t port = 0;
  for (auto* io : ios) {
    udp::socket s(*io, udp::v4());
    const int one = 1;
    boost::system::error_code ec;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return {};
    s.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return {};
    port = s.local_endpoint().port();
    group.push_back(std::move(s));
  }
  return group;
}

// The forwarder serves one SO_REUSEPORT socket per thread, each on an io_context of its own. Close
// must end every member's loop, although a datagram sent to the shared address reaches only one.
TEST(ServerReusePortGroup, CloseEndsEveryMembersServing) {
  constexpr int kMembers = 4;
  Server srv;
  srv.DNSHandler = std::make_shared<TestHandler>();
  srv.Logger = log::L().Named("server");
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::io_context*> memberIos;
  for (int i = 0; i < kMembers; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    memberIos.push_back(ios.back().get());
  }
  std::vector<udp::socket> group = reusePortGroup(memberIos);
  ASSERT_EQ(group.size(), std::size_t{kMembers});
  const std::uint16_t port = group.front().local_endpoint().port();
  ASSERT_TRUE(SpreadUDPDatagrams(group, srv.Logger));
  std::vector<std::thread> threads;
  std::vector<std::future<base::Error>> results;
  for (int i = 0; i < kMembers; ++i) {
    results.push_back(asio::co_spawn(*ios[i], srv.ServeUDP(std::move(group[i])), asio::use_future));
    threads.emplace_back([io = ios[i].get()] { io->run(); });
  }
  // Every member serves before the close.
  Client cl(SOCK_DGRAM);
  ASSERT_TRUE(cl.Connect(port));
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(cl.Send(queryWire("a.test.", static_cast<std::uint16_t>(i))));
    ASSERT_TRUE(cl.RecvDatagram());
  }

  srv.Close();
  int ended = 0;
  for (auto& f : results) {
    if (f.wait_for(5s) != std::future_status::ready) continue;
    EXPECT_EQ(f.get().Message(), "server closed");
    ++ended;
  }
  EXPECT_EQ(ended, kMembers);
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
}

// One client socket sends every datagram with the same addresses and ports, so the kernel's hash
// alone would hand all of them to one member of the group.
TEST(SpreadUDPDatagrams, OneClientsDatagramsReachEveryMember) {
  asio::io_context io;
  std::vector<udp::socket> group = reusePortGroup({&io, &io});
  ASSERT_EQ(group.size(), 2u);
  ASSERT_TRUE(SpreadUDPDatagrams(group, log::L().Named("server")));

  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  constexpr int kSent = 64;
  for (int i = 0; i < kSent; ++i) client.send_to(asio::buffer("q", 1), group[0].local_endpoint());
  // Loopback delivers within the send, unless the kernel defers it: then wait a little for the rest.
  std::array<int, 2> got{};
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (got[0] + got[1] < kSent && std::chrono::steady_clock::now() < until) {
    std::array<pollfd, 2> fds{{{group[0].native_handle(), POLLIN, 0}, {group[1].native_handle(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < 2; ++i) {
      std::array<char, 16> b{};
      if (fds[i].revents & POLLIN && ::recv(fds[i].fd, b.data(), b.size(), MSG_DONTWAIT) == 1) ++got[i];
    }
  }
  EXPECT_EQ(got[0] + got[1], kSent);
  // At random, all 64 in one member would happen once in 2^63 runs.
  EXPECT_GT(got[0], 0);
  EXPECT_GT(got[1], 0);
}

TEST(GetUDPSize, FromOPT) {
  dns::Msg q = dns::Msg::NewQuery(dns::Name::FromText("a.test.").value(), dns::TypeA);
  EXPECT_EQ(getUDPSize(q), 512u);
  q.Extra().push_back(dns::NewOPT(100));
  EXPECT_EQ(getUDPSize(q), 512u);
  q.Extra().back() = dns::NewOPT(4096);
  EXPECT_EQ(getUDPSize(q), 4096u);
}

}  // namespace
}  // namespace tarnwick::server
