#include "upstream/shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/scripted_server.h"
#include "upstream/transport.h"

namespace tarnwick::upstream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using base::Cancellation;
using base::CancellationPtr;
using base::Error;
using base::Result;
using testsupport::ScriptedServer;
using testsupport::Step;

dns::Msg Q(std::string_view name, std::uint16_t id) {
  return dns::Msg::NewQuery(*dns::Name::FromText(name), dns::TypeA, id);
}

// Serving threads as the process runs them: one io_context each, one thread each.
class SharedUpstreamTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 4;

  void SetUp() override {
    for (int i = 0; i < kThreads; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>());
      work_.emplace_back(ios_.back()->get_executor());
    }
    for (auto& io : ios_) threads_.emplace_back([io = io.get()] { io->run(); });
  }
  void TearDown() override {
    work_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& th : threads_) th.join();
  }

  asio::any_io_executor Ex(int i) { return ios_[i]->get_executor(); }

  // A TCP transport to srv whose tasks run on serving thread 0, shared by all threads.
  std::shared_ptr<SharedUpstream> NewShared(const ScriptedServer& srv, bool pipeline, int maxConns) {
    TransportOpts o;
    o.DialFunc = [ep = srv.TCPEndpoint()](const CancellationPtr& ctx) -> asio::awaitable<Result<dns::ConnPtr>> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto r = co_await (s.async_connect(ep, asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
      if (r.index() == 1) co_return base::Fail(ctx->Err());
      if (auto [ec] = std::get<0>(r); ec) co_return base::Fail(Error::FromCode(ec));
      co_return dns::NewTCPConn(std::move(s));
    };
    o.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToTCP(c, m); };
    o.WriteRawFunc = [](dns::Conn& c, std::span<const std::uint8_t> b) { return dns::WriteRawMsgToTCP(c, b); };
    o.ReadFunc = [](dns::Conn& c) { return dns::ReadMsgFromTCP(c); };
    o.FramedStream = true;
    o.EnablePipeline = pipeline;
    o.MaxConns = maxConns;
    return std::make_shared<SharedUpstream>(Ex(0), Transport::New(Ex(0), std::move(o)));
  }

  struct outcome {
    Result<dns::MsgPtr> r = base::Fail(Error::New("not run"));
    bool resumedAtHome = false;  // the caller came back on its own thread
  };

  // One query from serving thread `from`.
  std::future<outcome> Start(const std::shared_ptr<SharedUpstream>& u, int from, dns::Msg q,
                             CancellationPtr ctx = nullptr) {
    if (!ctx) ctx = Cancellation::WithTimeout(Ex(from), Cancellation::Background(), 10s);
    auto io = ios_[from]->get_executor();
    return asio::co_spawn(
        Ex(from),
        [u, io, q = std::move(q), ctx = std::move(ctx)]() -> asio::awaitable<outcome> {
          outcome o;
          o.r = co_await u->ExchangeContext(ctx, q);
          o.resumedAtHome = io.running_in_this_thread();
          co_return o;
        },
        asio::use_future);
  }
  static outcome Get(std::future<outcome>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "exchange did not end";
      std::abort();
    }
    return f.get();
  }

  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Queries from every serving thread share one pool: the connection limit holds for all of them
// together, each caller is resumed on its own thread with its own answer, and a connection left
// idle by one thread is taken by a query from another.
TEST_F(SharedUpstreamTest, ThreadsShareOnePoolWithinMaxConnsAndReuseIdleConnections) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer(20ms)}; });
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "reusable");
    const std::size_t before = srv.Accepted();
    auto u = NewShared(srv, pipeline, 2);
    std::vector<std::future<outcome>> fs;
    for (int i = 0; i < 60; ++i) {
      fs.push_back(Start(u, i % kThreads, Q("q" + std::to_string(i) + ".test.", static_cast<std::uint16_t>(i + 1))));
    }
    for (int i = 0; i < 60; ++i) {
      auto o = Get(fs[i]);
      ASSERT_TRUE(o.r.has_value()) << i << ": " << o.r.error().Message();
      EXPECT_EQ((*o.r)->hdr.id, i + 1);
      EXPECT_EQ((*o.r)->question.at(0).name.String(), "q" + std::to_string(i) + ".test.");
      EXPECT_TRUE(o.resumedAtHome) << i;
    }
    EXPECT_LE(srv.Accepted() - before, 2u);

    // A query from a thread that did not open the connections reuses an idle one.
    const std::size_t opened = srv.Accepted();
    for (int from = 1; from < kThreads; ++from) {
      auto f = Start(u, from, Q("again.test.", 7));
      ASSERT_TRUE(Get(f).r.has_value());
    }
    EXPECT_EQ(srv.Accepted(), opened);
    u->Close();
  }
}

// Closing the pool ends every query: the one on the wire and those from other threads that wait
// for room under the limit; none is left to its deadline.
TEST_F(SharedUpstreamTest, CloseEndsQueriesWaitingOnEveryThread) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {}; });  // never answers
  for (bool pipeline : {false, true}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "reusable");
    auto u = NewShared(srv, pipeline, 1);
    const std::size_t before = srv.QueryCount();
    std::vector<std::future<outcome>> fs;
    for (int i = 0; i < 8; ++i) {
      auto ctx = Cancellation::WithTimeout(Ex(i % kThreads), Cancellation::Background(), 60s);
      fs.push_back(Start(u, i % kThreads, Q("hang.test.", static_cast<std::uint16_t>(i + 1)), ctx));
    }
    // Reusable: one query on the one connection, the rest wait; pipelined: all on it.
    const std::size_t sent = pipeline ? 8 : 1;
    ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == before + sent; }));
    const auto start = std::chrono::steady_clock::now();
    u->Close();
    for (auto& f : fs) {
      auto o = Get(f);
      EXPECT_FALSE(o.r.has_value());
      EXPECT_TRUE(o.resumedAtHome);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));
  }
}

// A caller whose context ends while it waits for room under the limit gets its context's error,
// and the next waiter still gets the connection when it frees up.
TEST_F(SharedUpstreamTest, WaiterThatGivesUpLeavesItsTurnToTheNext) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    return {testsupport::Answer(r.query.question.at(0).name.String() == "slow.test." ? 400ms : 0ms)};
  });
  auto u = NewShared(srv, false, 1);
  auto slow = Start(u, 1, Q("slow.test.", 1));
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 1; }));
  auto quitter = Start(u, 2, Q("quit.test.", 2), Cancellation::WithTimeout(Ex(2), Cancellation::Background(), 100ms));
  auto patient = Start(u, 3, Q("patient.test.", 3));
  auto q = Get(quitter);
  ASSERT_FALSE(q.r.has_value());
  EXPECT_TRUE(q.r.error().Is(base::ErrDeadlineExceeded())) << q.r.error().Message();
  EXPECT_TRUE(Get(slow).r.has_value());
  auto p = Get(patient);
  ASSERT_TRUE(p.r.has_value()) << p.r.error().Message();
  EXPECT_EQ((*p.r)->question.at(0).name.String(), "patient.test.");
  EXPECT_EQ(srv.Accepted(), 1u);
  u->Close();
}

}  // namespace
}  // namespace tarnwick::upstream
