#include "upstream/transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scripted_conn.h"
#include "support/scripted_server.h"
#include "upstream/transport_impl.h"

namespace tarnwick::upstream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using base::Cancellation;
using base::CancellationPtr;
using base::Error;
using base::Result;
using testsupport::ScriptedServer;
using testsupport::Step;

dns::Name N(std::string_view s) { return *dns::Name::FromText(s); }
dns::Msg Q(std::string_view name, std::uint16_t id) { return dns::Msg::NewQuery(N(name), dns::TypeA, id); }
std::string QName(const testsupport::Received& r) { return r.query.question.at(0).name.String(); }

using testsupport::LogCapture;

// The sizes of a transport's connection sets, which only its implementation knows.
transport_detail::transportImpl::Counts ConnCounts(const TransportPtr& t) {
  return static_cast<const transport_detail::transportImpl&>(*t).connCounts();
}

// Log lines are later looked up by logger name, so a test that counts lines needs a name no other
// test or parameter variant writes to.
std::string UniqueLoggerName() { return LogCapture::UniqueName("transport_test"); }

enum class Net { TCP, UDP };
const char* NetName(Net n) { return n == Net::TCP ? "tcp" : "udp"; }

// Options that dial the scripted server over TCP or connected UDP, with the project's wire functions.
TransportOpts Opts(const ScriptedServer& srv, Net net, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  TransportOpts o;
  if (net == Net::TCP) {
    o.DialFunc = [ep = srv.TCPEndpoint(), dials](const CancellationPtr& ctx) -> asio::awaitable<Result<dns::ConnPtr>> {
      if (dials) ++*dials;
      tcp::socket s(co_await asio::this_coro::executor);
      auto r = co_await (s.async_connect(ep, asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
      if (r.index() == 1) co_return base::Fail(ctx->Err());
      if (auto [ec] = std::get<0>(r); ec) co_return base::Fail(Error::FromCode(ec));
      co_return dns::NewTCPConn(std::move(s));
    };
    o.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToTCP(c, m); };
    o.ReadFunc = [](dns::Conn& c) { return dns::ReadMsgFromTCP(c); };
    o.FramedStream = true;
  } else {
    o.DialFunc = [ep = srv.UDPEndpoint(), dials](const CancellationPtr&) -> asio::awaitable<Result<dns::ConnPtr>> {
      if (dials) ++*dials;
      udp::socket s(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      s.open(udp::v4(), ec);
      if (!ec) s.connect(ep, ec);
      if (ec) co_return base::Fail(Error::FromCode(ec));
      co_return dns::NewUDPConn(std::move(s));
    };
    o.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToUDP(c, m); };
    o.ReadFunc = [](dns::Conn& c) { return dns::ReadMsgFromUDP(c, 4096); };
  }
  return o;
}

asio::awaitable<Result<dns::MsgPtr>> Exchange(TransportPtr t, CancellationPtr ctx, dns::Msg q) {
  co_return co_await t->ExchangeContext(ctx, q);
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the guard lets run() return when idle, and stop() makes it return even with timers
    // or reads still pending. The join has to come before the members are destroyed, since a
    // joinable std::thread ends the process in its destructor.
    work_.reset();
    io_.stop();
    for (auto& th : threads_) th.join();
  }

  TransportPtr New(TransportOpts o) { return Transport::New(io_.get_executor(), std::move(o)); }

  // Starts one exchange on the io threads; ctx defaults to a generous 10 s.
  std::future<Result<dns::MsgPtr>> Start(const TransportPtr& t, dns::Msg q, CancellationPtr ctx = nullptr) {
    if (!ctx) ctx = Cancellation::WithTimeout(io_.get_executor(), Cancellation::Background(), 10s);
    return asio::co_spawn(io_, Exchange(t, std::move(ctx), std::move(q)), asio::use_future);
  }
  static Result<dns::MsgPtr> Get(std::future<Result<dns::MsgPtr>>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "exchange did not end";
      std::abort();
    }
    return f.get();
  }
  Result<dns::MsgPtr> Do(const TransportPtr& t, dns::Msg q, CancellationPtr ctx = nullptr) {
    auto f = Start(t, std::move(q), std::move(ctx));
    return Get(f);
  }
  CancellationPtr Timeout(std::chrono::milliseconds d) {
    return Cancellation::WithTimeout(io_.get_executor(), Cancellation::Background(), d);
  }

  // The id is the one the caller put in its query, which can differ from the id on the wire. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  static void ExpectAnswer(const Result<dns::MsgPtr>& r, std::string_view name, std::uint16_t id) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->hdr.id, id);
    ASSERT_EQ((*r)->question.size(), 1u);
    EXPECT_EQ((*r)->question[0].name.String(), name);
  }

  asio::io_context io_;
  // Built from io_, so it must be declared after it. The guard keeps run() from returning before
  // the first exchange is posted; the optional lets TearDown release it early.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Runs its tests once over TCP and once over connected UDP; GetParam picks the wire functions in
// PipelineOpts and the way connections are counted in Conns.
class PipelineTest : public TransportTest, public ::testing::WithParamInterface<Net> {
 protected:
  TransportOpts PipelineOpts(const ScriptedServer& srv, int maxConns,
                             std::shared_ptr<std::atomic<int>> dials = nullptr) {
    auto o = Opts(srv, GetParam(), std::move(dials));
    o.EnablePipeline = true;
    o.MaxConns = maxConns;
    return o;
  }
  // On UDP every dialled socket is one "connection"; on TCP the server counts them itself.
  std::size_t Conns(const ScriptedServer& srv, const std::atomic<int>& dials) const {
    return GetParam() == Net::TCP ? srv.Accepted() : static_cast<std::size_t>(dials.load());
  }
};

// The parameter name becomes part of the test name, so a failure tells which network it was on.
INSTANTIATE_TEST_SUITE_P(Net, PipelineTest, ::testing::Values(Net::TCP, Net::UDP),
                         [](const auto& info) { return std::string(NetName(info.param)); });

TEST_P(PipelineTest, SameIdQueriesOnOneConnectionGetTheirOwnAnswers) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer(200ms)}; });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto t = New(PipelineOpts(srv, 1, dials));
  auto fa = Start(t, Q("a.test.", 7));
  auto fb = Start(t, Q("b.test.", 7));
  ExpectAnswer(Get(fa), "a.test.", 7);
  ExpectAnswer(Get(fb), "b.test.", 7);

  EXPECT_EQ(dials->load(), 1);
  std::set<std::uint16_t> ids;
  for (const auto& r : srv.Queries()) ids.insert(r.query.hdr.id);
  EXPECT_EQ(ids.size(), 2u) << "each query on the connection has an id of its own";
  EXPECT_FALSE(ids.contains(0));
  t->Close();
}

// Ids do not count up from 1: each connection hands them out in an order of its own, so the first
// id of sixteen connections is not one value.
TEST_P(PipelineTest, ConnectionsStartAtUnpredictableIds) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer()}; });
  for (int i = 0; i < 16; ++i) {
    auto t = New(PipelineOpts(srv, 1));
    ExpectAnswer(Do(t, Q("a.test.", 9)), "a.test.", 9);
    t->Close();
  }
  std::set<std::uint16_t> first;
  for (const auto& r : srv.Queries()) first.insert(r.query.hdr.id);
  ASSERT_EQ(srv.QueryCount(), 16u);
  EXPECT_GT(first.size(), 1u) << "all sixteen connections began with id " << *first.begin();
}

// Answers the connection must drop without harm: a late answer to a query that gave up, an answer
// with an id nobody waits for, a duplicate.
TEST_P(PipelineTest, StrayAnswersAreDropped) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    const auto name = QName(r);
    if (name == "late.test.") return {testsupport::Answer(600ms)};
    if (name == "stray.test.") return {testsupport::AnswerWithId(40000), testsupport::Answer(100ms)};
    if (name == "dup.test.") return {testsupport::Answer(), testsupport::Answer()};
    if (name == "after.test.") return {testsupport::Answer()};
    return {testsupport::Answer(1000ms)};  // still waiting when the late answer arrives
  });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto t = New(PipelineOpts(srv, 1, dials));

  auto late = Start(t, Q("late.test.", 1), Timeout(200ms));
  auto waiting = Start(t, Q("waiting.test.", 2));
  auto lr = Get(late);
  ASSERT_FALSE(lr.has_value());
  EXPECT_TRUE(lr.error().Is(base::ErrDeadlineExceeded())) << lr.error().Message();
  ExpectAnswer(Get(waiting), "waiting.test.", 2);

  ExpectAnswer(Do(t, Q("stray.test.", 3)), "stray.test.", 3);
  ExpectAnswer(Do(t, Q("dup.test.", 4)), "dup.test.", 4);
  ExpectAnswer(Do(t, Q("after.test.", 5)), "after.test.", 5);
  EXPECT_EQ(dials->load(), 1) << "stray answers must not cost the connection";
  t->Close();
}

TEST_P(PipelineTest, ConnectionEndsLifeAfterMaxQueryPerConnIds) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    if (r.index < 3) return {testsupport::Answer(400ms)};
    return {testsupport::Answer()};
  });
  const auto name = UniqueLoggerName();
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto o = PipelineOpts(srv, 1, dials);
  o.MaxQueryPerConn = 3;
  LogCapture::Get();
  o.Logger = log::L().Named(name);
  auto t = New(std::move(o));

  // Names built with fmt: g++ 12 -O3 flags "literal" + std::string with a false -Wrestrict.
  const auto qname = [](int i) { return fmt::format("q{}.test.", i); };
  std::vector<std::future<Result<dns::MsgPtr>>> first;
  for (int i = 0; i < 3; ++i) first.push_back(Start(t, Q(qname(i), 100)));
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 3; }));
  EXPECT_EQ(ConnCounts(t).pipeline, 0u) << "a connection at its end of life takes no new queries";

  ExpectAnswer(Do(t, Q("fourth.test.", 100)), "fourth.test.", 100);
  EXPECT_EQ(Conns(srv, *dials), 2u);
  // The old connection still serves its three queries, then closes.
  for (int i = 0; i < 3; ++i) ExpectAnswer(Get(first[i]), qname(i), 100);
  EXPECT_TRUE(ScriptedServer::WaitFor([&] {
    return LogCapture::Get().Lines(name, {"connection closed", "end of life"}).size() == 1;
  }));
  if (GetParam() == Net::TCP) {
    EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 1; }));
  }

  if (GetParam() == Net::TCP) {
    std::map<std::size_t, std::set<std::uint16_t>> idsByConn;
    for (const auto& r : srv.Queries()) idsByConn[r.conn].insert(r.query.hdr.id);
    ASSERT_EQ(idsByConn.size(), 2u);
    EXPECT_EQ(idsByConn[1].size(), 3u) << "three distinct ids on the first connection";
    EXPECT_EQ(idsByConn[2].size(), 1u);
  }
  t->Close();
}

TEST_P(PipelineTest, SecondConnectionOnlyWhileFirstIsBusyThenShared) {
  std::mutex mu;
  std::vector<std::size_t> sharedOn;  // the TCP connection of each shared query
  ScriptedServer srv([&](const testsupport::Received& r) -> std::vector<Step> {
    if (QName(r) == "shared.test.") {
      std::lock_guard lk(mu);
      sharedOn.push_back(r.conn);
    }
    return {testsupport::Answer(QName(r) == "idle.test." ? 0ms : 500ms)};
  });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto t = New(PipelineOpts(srv, 2, dials));

  // Sequential queries find the connection idle: one connection.
  ExpectAnswer(Do(t, Q("idle.test.", 1)), "idle.test.", 1);
  ExpectAnswer(Do(t, Q("idle.test.", 2)), "idle.test.", 2);
  EXPECT_EQ(dials->load(), 1);

  std::vector<std::future<Result<dns::MsgPtr>>> fs;
  fs.push_back(Start(t, Q("busy1.test.", 3)));
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 3; }));
  fs.push_back(Start(t, Q("busy2.test.", 4)));
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 4; }));
  EXPECT_EQ(dials->load(), 2) << "the first connection is busy: open a second";
  for (int i = 0; i < 4; ++i) fs.push_back(Start(t, Q("shared.test.", 10)));
  for (auto& f : fs) ASSERT_TRUE(Get(f).has_value());
  EXPECT_EQ(dials->load(), 2) << "both busy and MaxConns reached: share them";
  EXPECT_EQ(ConnCounts(t).pipeline, 2u);
  if (GetParam() == Net::TCP) {
    // The first open connection takes them all, so queries started together share one socket.
    std::lock_guard lk(mu);
    EXPECT_EQ(sharedOn, std::vector<std::size_t>(4, 1));
  }
  t->Close();
}

// Bad answers: the query waiting on that connection fails with the read error, the connection is
// dropped, and a query on another connection is not disturbed.
struct BadAnswer {
  // Also the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  Net net;
  // Sent in reply to bad.test. and to no other query.
  std::vector<Step> steps;
};

class PipelineBadAnswerTest : public TransportTest, public ::testing::WithParamInterface<BadAnswer> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineBadAnswerTest,
    ::testing::Values(
        BadAnswer{"tcp_garbage", Net::TCP, {testsupport::Raw(testsupport::Frame({'n', 'o', 't', ' ', 'd', 'n', 's'}))}},
        BadAnswer{
            "tcp_truncated_frame", Net::TCP, {testsupport::Raw({0x00, 0x40, 0x12, 0x34, 0x81}), testsupport::Close()}},
        BadAnswer{"tcp_zero_length_frame", Net::TCP, {testsupport::Raw({0x00, 0x00})}},
        BadAnswer{"tcp_closed", Net::TCP, {testsupport::Close()}},
        BadAnswer{"udp_garbage", Net::UDP, {testsupport::Raw({'n', 'o', 't', ' ', 'd', 'n', 's'})}},
        BadAnswer{"udp_short_header", Net::UDP, {testsupport::Raw({0x00, 0x01, 0x81})}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PipelineBadAnswerTest, FailsOnlyItsOwnConnection) {
  const auto& bad = GetParam();
  ScriptedServer srv([&](const testsupport::Received& r) -> std::vector<Step> {
    if (QName(r) == "bad.test.") return bad.steps;
    return {testsupport::Answer(800ms)};
  });
  const auto name = UniqueLoggerName();
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto o = Opts(srv, bad.net, dials);
  o.EnablePipeline = true;
  o.MaxConns = 2;
  LogCapture::Get();
  o.Logger = log::L().Named(name);
  auto t = New(std::move(o));

  auto good = Start(t, Q("good.test.", 1));
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 1; }));
  auto br = Do(t, Q("bad.test.", 2));  // the good query keeps the first connection busy: a new one
  ASSERT_FALSE(br.has_value());
  EXPECT_FALSE(br.error().Message().empty());
  EXPECT_EQ(dials->load(), 2);
  ExpectAnswer(Get(good), "good.test.", 1);
  EXPECT_EQ(LogCapture::Get().Lines(name, {"connection closed", br.error().Message()}).size(), 1u)
      << "the failure is the reason the connection closed";
  EXPECT_TRUE(LogCapture::Get().Lines(name, {"retrying pipeline connection"}).empty())
      << "a failure on a new connection is not retried";

  t->Close();
  EXPECT_EQ(ConnCounts(t).pipeline, 0u);
  if (bad.net == Net::TCP) {
    EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));
  }
}

// Answers that do not answer their query, in every mode. A datagram transport drops them and
// takes the real answer that follows; a stream fails that exchange alone and does not retry it;
// a reusable connection that gave one is not pooled again. An answer with another id is a stray
// to a pipelined connection (which pairs by id), a mismatch to the others.
struct Mode {
  const char* name;
  Net net;
  bool pipeline = false;
  bool reuse = true;
  bool drop = false;
  friend void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }
};

class MismatchTest : public TransportTest, public ::testing::WithParamInterface<Mode> {};

INSTANTIATE_TEST_SUITE_P(Modes, MismatchTest,
                         ::testing::Values(Mode{"pipelined_udp_drops", Net::UDP, true, true, true},
                                           Mode{"pipelined_tcp_fails", Net::TCP, true, true, false},
                                           Mode{"reusable_tcp_fails", Net::TCP, false, true, false},
                                           Mode{"reusable_udp_drops", Net::UDP, false, true, true},
                                           Mode{"single_use_tcp_fails", Net::TCP, false, false, false},
                                           Mode{"single_use_udp_drops", Net::UDP, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MismatchTest, DroppedOrFailedByMode) {
  const Mode& mode = GetParam();
  struct Case {
    const char* name;
    std::function<void(dns::Msg&)> edit;
  };
  const std::vector<Case> cases = {
      {"other_name", [](dns::Msg& m) { m.question[0].name = N("evil.test."); }},
      {"other_type", [](dns::Msg& m) { m.question[0].qtype = dns::TypeAAAA; }},
      {"other_class", [](dns::Msg& m) { m.question[0].qclass = dns::ClassCHAOS; }},
      {"no_question", [](dns::Msg& m) { m.question.clear(); }},
      {"two_questions", [](dns::Msg& m) { m.question.push_back(m.question[0]); }},
      {"not_a_response", [](dns::Msg& m) { m.hdr.response = false; }},
      {"other_opcode", [](dns::Msg& m) { m.hdr.opcode = dns::OpcodeNotify; }},
      {"other_id", [](dns::Msg& m) { m.hdr.id ^= 0x5a5a; }},
  };
  std::atomic<std::size_t> which{0};
  ScriptedServer srv([&](const testsupport::Received&) -> std::vector<Step> {
    return {testsupport::AnswerEdited(cases[which.load()].edit), testsupport::Answer(100ms)};
  });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto o = Opts(srv, mode.net, dials);
  o.EnablePipeline = mode.pipeline;
  if (!mode.reuse) o.IdleTimeout = -1ns;
  o.DropMismatchedAnswers = mode.drop;
  auto t = New(std::move(o));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    which = i;
    const int dialsBefore = dials->load();
    const auto rejectedBefore = RejectedAnswers();
    const auto id = static_cast<std::uint16_t>(100 + i);
    auto r = Do(t, Q("asked.test.", id));
    const bool stray = mode.pipeline && std::string_view(cases[i].name) == "other_id";
    if (mode.drop || stray) {
      ExpectAnswer(r, "asked.test.", id);
      if (!stray) {
        EXPECT_GE(RejectedAnswers() - rejectedBefore, 1u);
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrMismatchedAnswer())) << r.error().Message();
    EXPECT_GE(RejectedAnswers() - rejectedBefore, 1u);
    if (mode.reuse && !mode.pipeline) {
      EXPECT_EQ(ConnCounts(t).idleReusable, 0u) << "not pooled again";
    }
    // One query, one try: the failure is not retried on another connection.
    EXPECT_LE(dials->load() - dialsBefore, 1);
  }
  if (mode.pipeline && !mode.drop) {
    EXPECT_EQ(dials->load(), 1) << "a mismatch fails its exchange, not the connection";
  }
  t->Close();
}

// On a pipelined stream the mismatch fails its own exchange only: the query in flight beside it
// on the same connection gets its answer.
TEST_F(TransportTest, PipelinedMismatchLeavesTheOtherQueriesOnItsConnectionAlone) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    if (QName(r) == "slow.test.") return {testsupport::Answer(300ms)};
    return {testsupport::AnswerEdited([](dns::Msg& m) { m.question[0].name = N("evil.test."); })};
  });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto o = Opts(srv, Net::TCP, dials);
  o.EnablePipeline = true;
  o.MaxConns = 1;
  auto t = New(std::move(o));
  auto slow = Start(t, Q("slow.test.", 1));
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 1; }));
  auto bad = Do(t, Q("bad.test.", 2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrMismatchedAnswer())) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("question name differs"), std::string::npos) << bad.error().Message();
  ExpectAnswer(Get(slow), "slow.test.", 1);
  EXPECT_EQ(dials->load(), 1);
  EXPECT_EQ(srv.QueryCount(), 2u) << "the mismatched query is not sent again";
  t->Close();
}

TEST_F(TransportTest, PipelineRetriesOnlyOnConnectionsThatAlreadyExisted) {
  // Four warm connections, then a query the server answers by closing whichever connection it
  // arrives on: tried on each of them (attempts 1 to 3 logged), then the failure is returned.
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    if (QName(r) == "die.test.") return {testsupport::Close()};
    return {testsupport::Answer(300ms)};
  });
  const auto name = UniqueLoggerName();
  auto o = Opts(srv, Net::TCP);
  o.EnablePipeline = true;
  o.MaxConns = 4;
  LogCapture::Get();
  o.Logger = log::L().Named(name);
  auto t = New(std::move(o));

  std::vector<std::future<Result<dns::MsgPtr>>> warm;
  for (int i = 0; i < 4; ++i) {
    warm.push_back(Start(t, Q("warm.test.", 1)));
    ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == static_cast<std::size_t>(i + 1); }));
  }
  for (auto& f : warm) ASSERT_TRUE(Get(f).has_value());
  ASSERT_EQ(srv.Accepted(), 4u);

  auto r = Do(t, Q("die.test.", 9));
  ASSERT_FALSE(r.has_value());
  auto dies = srv.Queries();
  EXPECT_EQ(std::count_if(dies.begin(), dies.end(), [](const auto& q) { return QName(q) == "die.test."; }), 4);
  EXPECT_EQ(srv.Accepted(), 4u) << "no new connection for a retry while old ones remain";
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(
        LogCapture::Get()
            .Lines(name, {"retrying pipeline connection", "\"attempt\": " + std::to_string(attempt), "previous_err"})
            .size(),
        1u)
        << "attempt " << attempt;
  }
  EXPECT_EQ(LogCapture::Get().Lines(name, {"retrying pipeline connection"}).size(), 3u);

  // All four closed: the next query opens a fresh connection and works.
  ExpectAnswer(Do(t, Q("warm.test.", 10)), "warm.test.", 10);
  EXPECT_EQ(srv.Accepted(), 5u);
  t->Close();
}

TEST_F(TransportTest, IdlePipelinedConnectionClosesItself) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer()}; });
  auto o = Opts(srv, Net::TCP);
  o.EnablePipeline = true;
  o.IdleTimeout = 300ms;
  auto t = New(std::move(o));

  ExpectAnswer(Do(t, Q("a.test.", 1)), "a.test.", 1);
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }, 5s));
  ExpectAnswer(Do(t, Q("b.test.", 2)), "b.test.", 2);
  EXPECT_EQ(srv.Accepted(), 2u);
  // A connection in use is not closed by the idle limit: a 600 ms answer on a 300 ms idle timeout.
  ScriptedServer slow([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer(600ms)}; });
  auto o2 = Opts(slow, Net::TCP);
  o2.EnablePipeline = true;
  o2.IdleTimeout = 300ms;
  auto t2 = New(std::move(o2));
  ExpectAnswer(Do(t2, Q("a.test.", 1)), "a.test.", 1);
  ExpectAnswer(Do(t2, Q("b.test.", 2)), "b.test.", 2);  // first write after the idle period
  EXPECT_EQ(slow.Accepted(), 1u);
  t->Close();
  t2->Close();
}

TEST_F(TransportTest, ReusableConnectionIsReusedAndDeadOneReplacedSilently) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    if (QName(r) == "bye.test.") return {testsupport::Answer(), testsupport::Close()};
    return {testsupport::Answer()};
  });
  auto t = New(Opts(srv, Net::TCP));

  ExpectAnswer(Do(t, Q("a.test.", 11)), "a.test.", 11);
  ExpectAnswer(Do(t, Q("b.test.", 12)), "b.test.", 12);
  EXPECT_EQ(srv.Accepted(), 1u);
  EXPECT_EQ(ConnCounts(t).idleReusable, 1u);

  // The server closes the idle connection; the next query meets it dead and moves on to a new one.
  ExpectAnswer(Do(t, Q("bye.test.", 13)), "bye.test.", 13);
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));
  ExpectAnswer(Do(t, Q("c.test.", 14)), "c.test.", 14);
  EXPECT_EQ(srv.Accepted(), 2u);
  EXPECT_EQ(ConnCounts(t).reusable, 1u) << "the dead connection is forgotten";

  t->Close();
  EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));
}

TEST_F(TransportTest, ReusableIdleTimerClosesConnection) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer()}; });
  auto o = Opts(srv, Net::TCP);
  o.IdleTimeout = 300ms;
  auto t = New(std::move(o));

  ExpectAnswer(Do(t, Q("a.test.", 1)), "a.test.", 1);
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }, 5s));
  ExpectAnswer(Do(t, Q("b.test.", 2)), "b.test.", 2);
  EXPECT_EQ(srv.Accepted(), 2u);
  EXPECT_EQ(ConnCounts(t).reusable, 1u) << "the timed-out connection was dropped when met";
  t->Close();
}

TEST_F(TransportTest, ReusableExchangeFinishesInBackgroundAfterCallerGaveUp) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    return {testsupport::Answer(QName(r) == "slow.test." ? 2s : 0ms)};
  });
  // Dials, not the server's accepts, count the connections: on a busy machine another process may
  // connect to the server's port too.
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto t = New(Opts(srv, Net::TCP, dials));
  // The caller gives up once its query is on the wire: a deadline set up front could pass before a
  // loaded machine even starts the exchange, and then there is nothing to finish.
  auto ctx = Cancellation::WithCancel(Cancellation::Background());
  auto f = Start(t, Q("slow.test.", 1), ctx);
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 1; }));
  ctx->Cancel();
  auto r = Get(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().Message();
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return ConnCounts(t).idleReusable == 1; }))
      << "the connection went back to the pool once its answer came";
  ExpectAnswer(Do(t, Q("next.test.", 2)), "next.test.", 2);
  EXPECT_EQ(dials->load(), 1);
  t->Close();
}

// With MaxConns a query beyond the limit waits for a connection instead of dialling one; a dial
// that fails or throws gives its place back, so the limit never shrinks.
TEST_F(TransportTest, ReusableConnectionsHeldToMaxConns) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer(50ms)}; });
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto o = Opts(srv, Net::TCP, dials);
  o.MaxConns = 1;
  auto throws = std::make_shared<std::atomic<int>>(1);
  o.DialFunc = [throws, dial = o.DialFunc](const CancellationPtr& ctx) -> asio::awaitable<Result<dns::ConnPtr>> {
    if (throws->fetch_sub(1) > 0) throw std::runtime_error("dial blew up");
    co_return co_await dial(ctx);
  };
  auto t = New(std::move(o));
  EXPECT_FALSE(Do(t, Q("boom.test.", 1)).has_value());

  std::vector<std::future<Result<dns::MsgPtr>>> fs;
  for (std::uint16_t i = 0; i < 5; ++i) fs.push_back(Start(t, Q("q" + std::to_string(i) + ".test.", i)));
  for (std::uint16_t i = 0; i < 5; ++i) ExpectAnswer(Get(fs[i]), "q" + std::to_string(i) + ".test.", i);
  EXPECT_EQ(dials->load(), 1) << "one connection carried the five queries in turn";
  EXPECT_EQ(ConnCounts(t).reusable, 1u);
  t->Close();
}

TEST_F(TransportTest, NoReuseOpensOneConnectionPerQuery) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    if (QName(r) == "never.test.") return {};
    return {testsupport::Answer()};
  });
  auto o = Opts(srv, Net::TCP);
  o.IdleTimeout = -1ns;
  o.EnablePipeline = true;  // no reuse wins
  auto t = New(std::move(o));

  for (std::uint16_t i = 1; i <= 3; ++i) ExpectAnswer(Do(t, Q("a.test.", i)), "a.test.", i);
  EXPECT_EQ(srv.Accepted(), 3u);
  EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; })) << "each closed after its query";

  // An unanswered query ends with the caller's deadline and closes its connection.
  auto r = Do(t, Q("never.test.", 4), Timeout(200ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded()) || r.error().Is(dns::ErrTimeout())) << r.error().Message();
  EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));
  EXPECT_EQ(ConnCounts(t).pipeline + ConnCounts(t).reusable, 0u);
  t->Close();
}

TEST_F(TransportTest, CloseFailsWaitersAndLaterCallsAndLeavesNoConnection) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    if (QName(r) == "hang.test.") return {};
    return {testsupport::Answer()};
  });
  for (bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "reusable");
    auto o = Opts(srv, Net::TCP);
    o.EnablePipeline = pipeline;
    o.MaxConns = 2;
    auto t = New(std::move(o));
    const auto before = srv.QueryCount();
    ExpectAnswer(Do(t, Q("a.test.", 1)), "a.test.", 1);  // leaves an idle connection
    auto hang = Start(t, Q("hang.test.", 2));
    ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == before + 2; }));

    EXPECT_FALSE(t->Close());
    auto r = Get(hang);
    ASSERT_FALSE(r.has_value());
    if (pipeline) {
      EXPECT_TRUE(r.error().Is(ErrTransportClosed())) << r.error().Message();
    }

    auto later = Do(t, Q("a.test.", 3));
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(later.error().Is(ErrTransportClosed()));
    const auto c = ConnCounts(t);
    EXPECT_EQ(c.pipeline + c.idleReusable + c.reusable, 0u);
    EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));
  }

  auto fresh = New(Opts(srv, Net::UDP));
  fresh->Close();
  auto r = Do(fresh, Q("a.test.", 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "transport has been closed");
}

TEST_F(TransportTest, CloseIdleConnectionsKeepsBusyOnes) {
  ScriptedServer srv([](const testsupport::Received& r) -> std::vector<Step> {
    return {testsupport::Answer(QName(r) == "slow.test." ? 500ms : 0ms)};
  });
  auto o = Opts(srv, Net::TCP);
  o.EnablePipeline = true;
  o.MaxConns = 2;
  auto t = New(std::move(o));
  ExpectAnswer(Do(t, Q("a.test.", 1)), "a.test.", 1);
  auto busy = Start(t, Q("slow.test.", 2));
  auto busy2 = Start(t, Q("slow.test.", 3));  // the first is busy: a second connection
  ASSERT_TRUE(ScriptedServer::WaitFor([&] { return srv.QueryCount() == 3; }));
  ASSERT_EQ(srv.Accepted(), 2u);
  t->CloseIdleConnections();
  EXPECT_EQ(ConnCounts(t).pipeline, 2u) << "both carry a query";
  ASSERT_TRUE(Get(busy).has_value());
  ASSERT_TRUE(Get(busy2).has_value());
  t->CloseIdleConnections();
  EXPECT_EQ(ConnCounts(t).pipeline, 0u);
  EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));

  auto ro = Opts(srv, Net::TCP);
  auto rt = New(std::move(ro));
  ExpectAnswer(Do(rt, Q("a.test.", 4)), "a.test.", 4);
  rt->CloseIdleConnections();
  EXPECT_EQ(ConnCounts(rt).idleReusable + ConnCounts(rt).reusable, 0u);
  EXPECT_TRUE(ScriptedServer::WaitFor([&] { return srv.OpenConnections() == 0; }));
  t->Close();
  rt->Close();
}

TEST_F(TransportTest, DialFailureReachesTheCaller) {
  // A port nobody listens on: connection refused, in every mode, without retry loops.
  tcp::acceptor a(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto ep = a.local_endpoint();
  a.close();
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {}; });
  for (auto mode : {0, 1, 2}) {
    auto o = Opts(srv, Net::TCP);
    o.DialFunc = [ep](const CancellationPtr&) -> asio::awaitable<Result<dns::ConnPtr>> {
      tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return base::Fail(Error::FromCode(ec));
      co_return dns::NewTCPConn(std::move(s));
    };
    o.EnablePipeline = mode == 1;
    if (mode == 2) o.IdleTimeout = -1ns;
    auto t = New(std::move(o));
    auto r = Do(t, Q("a.test.", 1));
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_TRUE(r.error().Code() == std::errc::connection_refused) << r.error().Message();
    t->Close();
  }
}

// A DialFunc or ReadFunc that throws instead of returning its error, in every mode: the exchange
// fails at once with what was thrown, the error line names the upstream and the task, and the
// next exchange gets a fresh connection.
TEST_F(TransportTest, ThrowingTaskIsLoggedAndFailsItsExchange) {
  ScriptedServer srv([](const testsupport::Received&) -> std::vector<Step> { return {testsupport::Answer()}; });
  struct Case {
    const char* name;
    bool pipeline, reuse, throwInDial;
    const char* task;
  };
  for (const auto& c : {Case{"pipelined_read", true, true, false, "pipelined connection"},
                        Case{"pipelined_dial", true, true, true, "pipelined connection"},
                        Case{"reusable_read", false, true, false, "reusable exchange"},
                        Case{"reusable_dial", false, true, true, "reusable exchange"},
                        Case{"single_use_read", false, false, false, "single-use read"}}) {
    SCOPED_TRACE(c.name);
    const auto name = UniqueLoggerName();
    auto dials = std::make_shared<std::atomic<int>>(0);
    auto o = Opts(srv, Net::TCP, dials);
    o.EnablePipeline = c.pipeline;
    o.FramedStream = false;  // the read that throws is ReadFunc, which framed streams do not call
    if (!c.reuse) o.IdleTimeout = -1ns;
    LogCapture::Get();
    o.Logger = log::L().Named(name);
    o.Name = "tcp://scripted.test";
    auto armed = std::make_shared<std::atomic<bool>>(true);
    if (c.throwInDial) {
      o.DialFunc = [armed, dial = o.DialFunc](const CancellationPtr& ctx) -> asio::awaitable<Result<dns::ConnPtr>> {
        if (armed->exchange(false)) throw std::runtime_error("dial blew up");
        co_return co_await dial(ctx);
      };
    } else {
      o.ReadFunc = [armed](dns::Conn& conn) -> asio::awaitable<dns::MsgRead> {
        if (armed->exchange(false)) throw std::runtime_error("read blew up");
        co_return co_await dns::ReadMsgFromTCP(conn);
      };
    }
    auto t = New(std::move(o));
    const std::string what = c.throwInDial ? "dial blew up" : "read blew up";

    auto r = Do(t, Q("a.test.", 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(what), std::string::npos) << r.error().Message();
    EXPECT_EQ(LogCapture::Get()
                  .Lines(name, {"transport task failed", "tcp://scripted.test", c.task, what, "\terror\t"})
                  .size(),
              1u);
    ExpectAnswer(Do(t, Q("b.test.", 2)), "b.test.", 2);
    if (c.reuse) {
      const auto n = ConnCounts(t);
      EXPECT_EQ(n.pipeline + n.reusable, 1u) << "the connection whose task threw is gone";
    }
    t->Close();
  }
}

TEST(TransportDeathTest, MissingFunctionIsFatal) {
  asio::io_context io;
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    TransportOpts o;
    if (missing != 0) {
      o.DialFunc = [](const CancellationPtr&) -> asio::awaitable<Result<dns::ConnPtr>> {
        co_return base::Fail(Error::New("not dialled"));
      };
    }
    if (missing != 1) o.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToTCP(c, m); };
    if (missing != 2) o.ReadFunc = [](dns::Conn& c) { return dns::ReadMsgFromTCP(c); };
    EXPECT_EXIT(Transport::New(io.get_executor(), std::move(o)), ::testing::ExitedWithCode(1), "");
  }
}

// Over a stream the pipelined connection takes what each read brings: several answers in one
// segment, in any order, and an answer cut across two segments, each reach their own query.
TEST_F(TransportTest, PipelinedStreamCutsAnswersFromWhatEachReadBrings) {
  using testsupport::ScriptedConn;
  auto conn = std::make_shared<ScriptedConn>(std::vector{ScriptedConn::Block()});
  TransportOpts o;
  o.DialFunc = [conn](const CancellationPtr&) -> asio::awaitable<Result<dns::ConnPtr>> { co_return conn; };
  o.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToTCP(c, m); };
  o.ReadFunc = [](dns::Conn& c) { return dns::ReadMsgFromTCP(c); };
  o.FramedStream = true;
  o.EnablePipeline = true;
  o.MaxConns = 1;
  auto t = New(std::move(o));
  const std::vector<std::string> names{"a.test.", "b.test.", "c.test.", "d.test."};
  std::vector<std::future<Result<dns::MsgPtr>>> fs;
  for (std::size_t i = 0; i < names.size(); ++i) fs.push_back(Start(t, Q(names[i], std::uint16_t(100 + i))));

  // The queries as the connection wrote them, framed.
  std::vector<dns::Msg> sent;
  for (int i = 0; i < 500 && sent.size() < names.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    sent.clear();
    const std::string w = conn->Written();
    for (std::size_t off = 0; off + 2 <= w.size();) {
      const std::size_t l = std::uint8_t(w[off]) << 8 | std::uint8_t(w[off + 1]);
      if (off + 2 + l > w.size()) break;
      sent.push_back(*dns::Msg::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(w.data()) + off + 2, l)));
      off += 2 + l;
    }
  }
  ASSERT_EQ(sent.size(), names.size());
  auto frame = [](const dns::Msg& q) {
    dns::Msg r;
    r.SetReply(q);
    const auto b = *r.Pack();
    std::string f{char(b.size() >> 8), char(b.size() & 0xff)};
    return f + std::string(b.begin(), b.end());
  };
  // Three answers in reverse order in one segment, the fourth cut in two after its first byte.
  const std::string last = frame(sent[0]);
  conn->Append(ScriptedConn::Data(frame(sent[3]) + frame(sent[2]) + frame(sent[1]) + last.substr(0, 1)));
  conn->Append(ScriptedConn::Data(last.substr(1)));
  conn->Append(ScriptedConn::Block());
  conn->Release();
  for (std::size_t i = 0; i < names.size(); ++i) ExpectAnswer(Get(fs[i]), names[i], std::uint16_t(100 + i));
  t->Close();
  // The close reaches the connection through the io threads. Stopped before it, they would leave
  // the read waiting on the scripted connection's signal, which no io_context owns: its frame and
  // the connection would hold each other for good (a leak the sanitizer build reports).
  for (int i = 0; i < 500 && !conn->Closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(conn->Closed());
}

}  // namespace
}  // namespace tarnwick::upstream
