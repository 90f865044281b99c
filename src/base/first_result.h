// The first of several results, awaited by one coroutine together with the end of a cancellation
// context: whichever comes first completes the wait, and results given after it are dropped.
//
//   auto slot = base::FirstResult<Answer>::Make();
//   asio::co_spawn(ex, producer(slot), asio::detached);    // slot->Give(answer) when it has one
//   base::Result<Answer> r = co_await slot->Wait(ctx);    // the error: ctx's end reason
//
// Counting: Make(n) expects n results. One given as Grade::Good wins at once; the others are
// counted, and once all n are in the wait completes with the first one given as Grade::Spare, else
// with the last Grade::Bad one. That is a race that takes the first good answer and otherwise tells
// how it failed. With Make() (n = 1) the first result wins whatever its grade.
//
// The slot is shared: the waiter, every producer and the context's callback hold it, so a producer
// that finishes after the waiter has gone still gives into a live slot (and is told it was too
// late). Slots, the stored handler and the context's callback come from per-thread recycling, so a
// use costs no heap allocation in the steady state. Every operation is thread-safe: results and the
// context's end may come from any thread. Wait once per slot.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "base/recycle.h"
#include "base/spin_mutex.h"

namespace tarnwick::base {

// How a result counts in a race of several (see FirstResult::Make).
enum class Grade : std::uint8_t {
  Good,   // wins at once
  Spare,  // the first one is kept for when no result wins
  Bad,    // the last one is kept for when no result wins and none was spare
};

// How the waiter is resumed.
enum class Wake : std::uint8_t {
  // Always through its executor's queue: the giver may be anywhere (deep inside a step, holding
  // locks, a long chain of givers that would otherwise nest).
  Queued,
  // At once, inside Give (or the context's end), when that runs on a thread of the waiter's
  // io_context; queued otherwise. Saves a trip through the scheduler, but the giver must hold no
  // lock the waiter may take, and must expect the waiter to have run when Give returns.
  Inline,
};

template <typename T>
class FirstResult : public std::enable_shared_from_this<FirstResult<T>> {
  struct token {};

 public:
  using Ptr = std::shared_ptr<FirstResult>;

  static Ptr Make(std::size_t expect = 1, Wake wake = Wake::Queued) {
    return std::allocate_shared<FirstResult>(Recycling<FirstResult>{}, token{}, expect, wake);
  }

  FirstResult(token, std::size_t expect, Wake wake) : expect_(expect == 0 ? 1 : expect), wake_(wake) {}
  FirstResult(const FirstResult&) = delete;
  FirstResult& operator=(const FirstResult&) = delete;

  // Offers v. True when it was taken: it won, or it was counted while the race was still open.
  // False when the wait was already decided (by a result or by the context's end); v is dropped.
  bool Give(T v, Grade g = Grade::Good) {
    stored h;
    std::optional<Cancellation::Subscription> sub;
    std::optional<T> replaced;  // destroyed when Give returns, outside the lock
    {
      std::lock_guard lk(mu_);
      if (done_.load(std::memory_order_relaxed)) return false;
      ++given_;
      if (g == Grade::Good || !(v_ && spare_)) {
        if (v_) {
          replaced.emplace(std::move(*v_));
          v_.reset();
        }
        v_.emplace(std::move(v));
        spare_ = g == Grade::Spare;
      }
      if (g != Grade::Good && given_ < expect_) return true;
      if (!decide(h, sub)) return true;
    }
    finish(std::move(h), std::move(sub));
    return true;
  }

  // True once the wait is decided: a result won, all expected results are in, or the context ended.
  bool Decided() const { return done_.load(std::memory_order_acquire); }

  // Completes with the winning result, or with the context's end reason when the context ends
  // before any result won (a result already in wins over a context that has also ended). ctx must
  // be alive when the wait starts, that is, co_await the wait at once.
  template <typename Token = asio::use_awaitable_t<>>
  auto Wait(const CancellationPtr& ctx, Token&& tok = {}) {
    // The stored handler comes from the thread's recycling cache, not the heap.
    auto bound = asio::bind_allocator(asio::recycling_allocator<void>(), std::forward<Token>(tok));
    return asio::async_initiate<decltype(bound), void(Result<T>)>(
        [this, &ctx](auto handler) { start(*ctx, std::move(handler)); }, bound);
  }

 private:
  using stored = asio::any_completion_handler<void(Result<T>)>;

  // Called with mu_ held, once the outcome is fixed. True when the caller is to wake the waiter:
  // it is waiting and not still starting its wait (start then wakes it itself).
  bool decide(stored& h, std::optional<Cancellation::Subscription>& sub) {
    done_.store(true, std::memory_order_release);
    if (!h_ || starting_) return false;
    h.swap(h_);  // (this Asio's move assignment of a handler recurses without end)
    if (sub_) {
      sub.emplace(std::move(*sub_));
      sub_.reset();
    }
    return true;
  }

  // The context's end, through the callback the wait registered.
  void end(const Error& reason) {
    stored h;
    std::optional<Cancellation::Subscription> sub;
    std::optional<T> drop;
    {
      std::lock_guard lk(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      reason_ = reason ? reason : ErrCanceled();
      drop.swap(v_);  // a counted result that did not win is not the outcome any more
      if (!decide(h, sub)) return;
    }
    finish(std::move(h), std::move(sub));
  }

  // Withdraws the context's callback (it touches the context, which the woken waiter may drop),
  // then wakes the waiter with the outcome. Nothing else reads or writes the outcome once the wait
  // is decided, so this runs without the lock.
  void finish(stored h, std::optional<Cancellation::Subscription> sub) {
    sub.reset();
    Result<T> r = outcome();
    if (wake_ == Wake::Inline && io_ && io_->running_in_this_thread()) {
      std::move(h)(std::move(r));
      return;
    }
    asio::post(ex_, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  Result<T> outcome() {
    if (reason_) return Fail(std::move(reason_));
    return std::move(*v_);
  }

  template <typename Handler>
  void start(Cancellation& ctx, Handler handler) {
    // Read from the handler's own type: the type-erased handler's executor would be wrapped once
    // more on every lookup.
    auto hex = asio::get_associated_executor(handler);
    std::unique_lock lk(mu_);
    ex_ = hex;
    if (done_.load(std::memory_order_relaxed)) {
      lk.unlock();
      // Never resumed from inside the initiation itself.
      asio::post(ex_, [h = std::move(handler), r = outcome()]() mutable { std::move(h)(std::move(r)); });
      return;
    }
    if (wake_ == Wake::Inline) {
      if (const auto* io = hex.template target<asio::io_context::executor_type>()) io_.emplace(*io);
    }
    stored(std::move(handler)).swap(h_);
    // Registering the callback runs it at once when ctx has ended, and another thread may end ctx
    // or give a result meanwhile: whoever decides leaves the handler to this function until it has
    // finished, so the waiter never resumes under the initiation.
    starting_ = true;
    lk.unlock();
    std::optional<Cancellation::Subscription> sub;
    sub.emplace(ctx.OnDone([self = this->shared_from_this()](const Error& e) { self->end(e); }));
    lk.lock();
    starting_ = false;
    if (!done_.load(std::memory_order_relaxed)) {
      sub_.emplace(std::move(*sub));
      return;
    }
    stored h;
    h.swap(h_);
    lk.unlock();
    sub.reset();
    asio::post(ex_, [h = std::move(h), r = outcome()]() mutable { std::move(h)(std::move(r)); });
  }

  const std::size_t expect_;
  const Wake wake_;
  mutable SpinMutex mu_;  // guards everything below but ex_ and io_ (written before h_ is set)
  std::atomic<bool> done_{false};
  bool spare_ = false;     // v_ holds a Spare result
  bool starting_ = false;  // start() is between storing h_ and registering the callback
  std::size_t given_ = 0;
  std::optional<T> v_;
  Error reason_;  // the context's end reason, when it decided the wait
  stored h_;
  std::optional<Cancellation::Subscription> sub_;
  asio::any_io_executor ex_;
  // The waiter's executor when it is a plain io_context's (Wake::Inline only).
  std::optional<asio::io_context::executor_type> io_;
};

template <typename T>
using FirstResultPtr = typename FirstResult<T>::Ptr;

}  // namespace tarnwick::base
