// Steps with scripted delays and outcomes for the racing nodes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "core/chain.h"
#include "core/context.h"

namespace tarnwick::racetest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Outcome { Respond, Fail, Empty };

// What a scripted step saw. Counters are atomic: steps may run on several threads.
struct Record {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  std::atomic<long long> firstStartNs{-1};  // since `origin`
  Clock::time_point origin = Clock::now();
  std::atomic<const core::Context*> lastCtx{nullptr};
};

// Waits `delay` (ended early by the context), then answers with an A record whose TTL is `id`,
// fails with "<id> failed", or goes on without a response.
class Scripted : public core::Executable {
 public:
  Scripted(std::uint32_t id, std::chrono::milliseconds delay, Outcome o, std::shared_ptr<Record> rec = nullptr)
      : id_(id), delay_(delay), o_(o), rec_(rec ? std::move(rec) : std::make_shared<Record>()) {}

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                    const core::NodePtr& next) override {
    using namespace asio::experimental::awaitable_operators;
    long long expect = -1;
    rec_->firstStartNs.compare_exchange_strong(
        expect, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - rec_->origin).count());
    ++rec_->started;
    rec_->lastCtx = &qctx;
    if (delay_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
      if (r.index() == 1) {
        ++rec_->cancelled;
        co_return ctx->Err();
      }
    } else if (ctx->Done()) {
      ++rec_->cancelled;
      co_return ctx->Err();
    }
    ++rec_->finished;
    switch (o_) {
      case Outcome::Fail:
        co_return base::Errorf("{} failed", id_);
      case Outcome::Respond: {
        auto r = std::make_shared<dns::Msg>();
        r->SetReply(*qctx.Q());
        r->Answer().push_back(dns::NewA(qctx.Q()->question.front().name, id_, {192, 0, 2, 1}));
        qctx.SetResponse(std::move(r), core::ContextStatus::Responded);
        break;
      }
      case Outcome::Empty:
        break;
    }
    co_return co_await core::ExecChainNode(ctx, qctx, next);
  }

  const std::shared_ptr<Record>& Rec() const { return rec_; }

 private:
  std::uint32_t id_;
  std::chrono::milliseconds delay_;
  Outcome o_;
  std::shared_ptr<Record> rec_;
};

// The TTL that identifies which scripted step answered, or 0 for no response.
inline std::uint32_t AnsweredBy(const core::Context& qctx) {
  if (!qctx.R() || qctx.R()->Answer().empty()) return 0;
  return qctx.R()->Answer().front().ttl;
}

}  // namespace tarnwick::racetest
