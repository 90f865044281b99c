// Swapping the chain while queries run: each serving thread takes the new chain, a query in flight
// finishes on the chain it started with, and an old chain is freed once its last query is done.
#include "app/reload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "core/chain.h"
#include "dns/msg.h"
#include "net/thread_shard.h"
#include "server/chain_slots.h"
#include "server/handler.h"
#include "support/recording_writer.h"

namespace tarnwick::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::atomic<int> liveSteps{0};

// Answers with its own address, after its gate opens when it has one; counts the live steps.
class AnswerStep : public core::Executable {
 public:
  explicit AnswerStep(std::uint8_t last, base::Signal* gate = nullptr) : last_(last), gate_(gate) { ++liveSteps; }
  ~AnswerStep() override { --liveSteps; }

  asio::awaitable<base::Error> Exec(const base::CancellationPtr&, core::Context& qctx, const core::NodePtr&) override {
    if (gate_) co_await gate_->Wait();
    auto r = std::make_shared<dns::Msg>();
    r->SetReply(*qctx.Q());
    r->Answer().push_back(dns::NewA(qctx.Q()->question.at(0).name, 60, {192, 0, 2, last_}));
    qctx.SetResponse(r, core::ContextStatus::Responded);
    co_return base::Error{};
  }

 private:
  std::uint8_t last_;
  base::Signal* gate_;
};

core::NodePtr chainOf(std::uint8_t last, base::Signal* gate = nullptr) {
  return core::WrapExecutable(std::make_shared<AnswerStep>(last, gate));
}

// Two serving threads, each with its io_context and its thread index, and a handler that reads
// its chain from their slots.
class Swap : public ::testing::Test {
 protected:
  static constexpr std::size_t kThreads = 2;

  Swap() : slots(std::make_shared<server::ChainSlots>(kThreads, &net::ThreadShard)) {
    handler.Chains = slots;
    for (std::size_t i = 0; i < kThreads; ++i) {
      guards.push_back(asio::make_work_guard(ios[i]));
      exs.push_back(ios[i].get_executor());
    }
  }
  ~Swap() override {
    guards.clear();
    for (auto& io : ios) io.stop();
    for (auto& t : threads) t.join();
    // The pins go before the list their hook fills.
    for (std::size_t i = 0; i < kThreads; ++i) slots->Set(i, nullptr);
  }

  void run() {
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([this, i] {
        net::SetThreadShard(i);
        ios[i].run();
      });
    }
  }

  // The release hook: keeps what it is handed until the test lets go of it.
  std::function<void(core::NodePtr)> release() {
    return [this](core::NodePtr n) {
      std::lock_guard lk(m);
      released.push_back(std::move(n));
    };
  }
  std::size_t releasedCount() {
    std::lock_guard lk(m);
    return released.size();
  }
  void dropReleased() {
    std::lock_guard lk(m);
    released.clear();
  }

  // One query on serving thread i; its answer's last address byte lands in *out (0: none).
  void query(std::size_t i, std::shared_ptr<std::atomic<int>> out) {
    asio::co_spawn(
        ios[i],
        [this, out]() -> asio::awaitable<void> {
          testsupport::RecordingWriter w;
          auto q =
              std::make_shared<dns::Msg>(dns::Msg::NewQuery(dns::Name::FromText("a.test.").value(), dns::TypeA, 1));
          (void)co_await handler.ServeDNS(base::Cancellation::Background(), q, w, nullptr);
          int got = -1;
          if (w.sent.size() == 1 && !w.sent[0].Answer().empty()) {
            got = w.sent[0].Answer()[0].rdata.data()[3];
          }
          *out = got;
        },
        asio::detached);
  }
  int ask(std::size_t i) {
    auto out = std::make_shared<std::atomic<int>>(0);
    query(i, out);
    for (int n = 0; n < 50000 && *out == 0; ++n) std::this_thread::sleep_for(100us);
    return *out;
  }

  std::array<asio::io_context, kThreads> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<asio::any_io_executor> exs;
  std::vector<std::thread> threads;
  std::shared_ptr<server::ChainSlots> slots;
  server::DefaultHandler handler;
  std::mutex m;
  std::vector<core::NodePtr> released;
};

TEST_F(Swap, QueryInFlightKeepsTheOldChainUntilItEnds) {
  base::Signal gate;
  std::weak_ptr<core::ExecutableChainNode> old;
  {
    auto first = chainOf(1, &gate);
    old = first;
    for (std::size_t i = 0; i < kThreads; ++i) slots->Set(i, server::ChainSlots::MakePin(first, release()));
  }
  run();
  auto held = std::make_shared<std::atomic<int>>(0);
  query(0, held);  // waits at the gate, on the old chain

  ASSERT_TRUE(SwapChain(*slots, exs, chainOf(2), release(), 5s));
  EXPECT_EQ(ask(0), 2);
  EXPECT_EQ(ask(1), 2);
  // Thread 1's old pin is gone; thread 0's is still held by the query at the gate.
  EXPECT_EQ(releasedCount(), 1u);
  dropReleased();
  EXPECT_FALSE(old.expired());

  asio::post(ios[0], [&gate] { gate.Fire(); });
  for (int n = 0; n < 1000 && *held == 0; ++n) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(*held, 1);  // answered by the chain it started on
  EXPECT_EQ(releasedCount(), 1u);
  dropReleased();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(ask(0), 2);
}

TEST_F(Swap, ManySwapsUnderQueriesFreeEveryOldChain) {
  const int before = liveSteps;
  for (std::size_t i = 0; i < kThreads; ++i) slots->Set(i, server::ChainSlots::MakePin(chainOf(1), release()));
  run();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, lost{0};
  std::array<std::atomic<int>, 10> seen{};  // answers by the chain that gave them
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kThreads; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < 100000 && !stop; ++n) {
        const int got = ask(c);
        if (got > 0 && got < 10) {
          ++answered;
          ++seen[got];
        } else {
          ++lost;
        }
      }
    });
  }
  for (int g = 1; g <= 50; ++g) {
    ASSERT_TRUE(SwapChain(*slots, exs, chainOf(static_cast<std::uint8_t>(1 + g % 9)), release(), 5s));
    dropReleased();
    std::this_thread::sleep_for(2ms);
  }
  stop = true;
  for (auto& t : clients) t.join();
  dropReleased();
  EXPECT_EQ(lost, 0);
  EXPECT_GT(answered, 50);
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](const auto& n) { return n > 0; }), 5);
  // 51 chains were made; only the one in the slots is left.
  EXPECT_EQ(liveSteps - before, 1);
}

}  // namespace
}  // namespace tarnwick::app
