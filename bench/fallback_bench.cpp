// What the racing nodes cost on top of the steps they run: one query through a step that answers at
// once, alone and inside a fast-fallback race, a full race and a parallel section of two.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/chain.h"
#include "core/context.h"
#include "seq/fallback.h"
#include "seq/parallel.h"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

// Answers with a ready response (or none) and goes on.
class Answer final : public core::Executable {
 public:
  explicit Answer(dns::MsgPtr r) : r_(std::move(r)) {}
  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                    const core::NodePtr& next) override {
    if (r_) qctx.SetResponse(r_, core::ContextStatus::Responded);
    co_return co_await core::ExecChainNode(ctx, qctx, next);
  }

 private:
  dns::MsgPtr r_;
};

dns::MsgPtr query() {
  return std::make_shared<dns::Msg>(dns::Msg::NewQuery(*dns::Name::FromText("www.example.test."), dns::TypeA, 1));
}

dns::MsgPtr response() {
  auto q = query();
  auto r = std::make_shared<dns::Msg>();
  r->SetReply(*q);
  r->Answer().push_back(dns::NewA(q->question.front().name, 300, {192, 0, 2, 1}));
  return r;
}

void run(benchmark::State& state, const core::NodePtr& node) {
  asio::io_context io;
  auto q = query();
  auto bg = base::Cancellation::Background();
  std::int64_t answered = 0;
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto qctx = core::Context::NewContext(q, nullptr);
      co_await core::ExecChainNode(bg, *qctx, node);
      answered += qctx->R() != nullptr;
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  if (answered != state.iterations()) state.SkipWithError("a query went unanswered");
}

core::ExecutablePtr answering() { return std::make_shared<Answer>(response()); }
core::ExecutablePtr silent() { return std::make_shared<Answer>(nullptr); }

core::NodePtr fallback(core::ExecutablePtr p, core::ExecutablePtr s, int fastFallback, int statLength) {
  seq::FallbackConfig cfg;
  cfg.Primary = std::move(p);
  cfg.Secondary = std::move(s);
  cfg.FastFallback = fastFallback;
  cfg.AlwaysStandby = true;
  cfg.StatLength = statLength;
  return core::WrapExecutable(*seq::ParseFallbackNode(cfg, log::Logger()));
}

void BM_StepAlone(benchmark::State& state) { run(state, core::WrapExecutable(answering())); }
BENCHMARK(BM_StepAlone);

// The diversion's race: the primary answers, the standby secondary is stopped.
void BM_FastFallbackPrimaryWins(benchmark::State& state) { run(state, fallback(answering(), answering(), 50, 0)); }
BENCHMARK(BM_FastFallbackPrimaryWins);

// The primary answers nothing, which releases the secondary's answer at once.
void BM_FastFallbackPrimaryEmpty(benchmark::State& state) { run(state, fallback(silent(), answering(), 50, 0)); }
BENCHMARK(BM_FastFallbackPrimaryEmpty);

// A tracker with threshold 0 never trusts the primary: both branches every time.
void BM_FullFallback(benchmark::State& state) { run(state, fallback(answering(), answering(), 0, 3)); }
BENCHMARK(BM_FullFallback);

void BM_ParallelOfTwo(benchmark::State& state) {
  seq::ParallelConfig cfg;
  cfg.Parallel = seq::DescList{answering(), answering()};
  run(state, core::WrapExecutable(*seq::ParseParallelNode(cfg, log::Logger())));
}
BENCHMARK(BM_ParallelOfTwo);

}  // namespace
