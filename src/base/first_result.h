// The first of several results, awaited by one coroutine together with the end of a cancellation
// context: whichever comes first completes the wait, and results given after it are dropped.
//
//   auto slot = base::FirstResult<Answer>::Make();
//   asio::co_spawn(ex, producer(slot), asio::detached);    // slot->Give(answer) when it has one
//   base::Result<Answer> r = co_await slot->Wait(ctx);    // the error: ctx's end reason
//
// A slot of Result<U> completes with a Result<U> (not one nested in another): the context's end
// reason is then its error.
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
#include <type_traits>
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

namespace detail {
template <typename T>
inline constexpr bool isResult = false;
template <typename U>
inline constexpr bool isResult<Result<U>> = true;
}  // namespace detail

template <typename T>
class FirstResult : public std::enable_shared_from_this<FirstResult<T>> {
  struct token {};

 public:
  using Ptr = std::shared_ptr<FirstResult>;
  // What the wait completes with: T or the context's end reason. A T that is itself a Result<U>
  // is the outcome as it is, the end reason becoming its error, so the waiter gets one layer.
  using Outcome = std::conditional_t<detail::isResult<T>, T, Result<T>>;

  static Ptr Make(std::size_t expect = 1, Wake wake = Wake::Queued) {
    return std::allocate_shared<FirstResult>(Recycling<FirstResult>{}, token{}, expect, wake);
  }

  FirstResult(token, std::size_t expect, Wake wake) : expect_(expect == 0 ? 1 : expect), wake_(wake) {}
  FirstResult(const FirstResult&) = delete;
  FirstResult& operator=(const FirstResult&) = delete;
  ~FirstResult() {
    if (subscribed_) sub_.~Subscription();
  }

  // Offers v. True when it was taken: it won, or it was counted while the race was still open.
  // False when the wait was already decided (by a result or by the context's end); v is dropped.
  [[gnu::always_inline]] bool Give(T v, Grade g = Grade::Good) {
    stored h;
    std::optional<T> dropped;  // a value that lost its place, destroyed outside the lock
    T* won = nullptr;          // v or the kept one; only the waker reads it once decided
    {
      std::lock_guard lk(mu_);
      if (done_.load(std::memory_order_relaxed)) return false;
      ++given_;
      // Whether v takes the place of what is kept: a good one always, any other unless a spare
      // one is kept already.
      const bool keep = g == Grade::Good || !(v_ && spare_);
      if (g != Grade::Good && given_ < expect_) {
        if (keep) {
          if (v_) dropped.emplace(std::move(*v_));
          v_.reset();
          v_.emplace(std::move(v));
          spare_ = g == Grade::Spare;
        }
        return true;
      }
      done_.store(true, std::memory_order_release);
      if (!waiting_) {
        // The wait, when it starts, finds the outcome here.
        if (keep) {
          if (v_) dropped.emplace(std::move(*v_));
          v_.reset();
          v_.emplace(std::move(v));
        }
        return true;
      }
      waiting_ = false;
      h.swap(h_);  // (this Asio's move assignment of a handler recurses without end)
      won = keep ? &v : &*v_;
    }
    finish(std::move(h), Outcome(std::move(*won)));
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
    return asio::async_initiate<decltype(bound), void(Outcome)>(
        [this, &ctx](auto handler) { start(*ctx, std::move(handler)); }, bound);
  }

 private:
  using stored = asio::any_completion_handler<void(Outcome)>;

  // The context's end, through the callback the wait registered.
  void end(const Error& reason) {
    stored h;
    std::optional<T> dropped;  // a counted result that did not win is not the outcome any more
    {
      std::lock_guard lk(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      done_.store(true, std::memory_order_release);
      reason_ = reason ? reason : ErrCanceled();
      if (v_) dropped.emplace(std::move(*v_));
      v_.reset();
      if (!waiting_) return;
      waiting_ = false;
      h.swap(h_);
    }
    finish(std::move(h), Fail(reason_));
  }

  // Run by whoever took the handler: nothing else touches the subscription or the executors then.
  // Withdraws the context's callback (it touches the context, which the woken waiter may drop),
  // then wakes the waiter.
  [[gnu::always_inline]] void finish(stored h, Outcome r) {
    unsubscribe();
    if (io_) {
      if (wake_ == Wake::Inline && io_->running_in_this_thread()) {
        std::move(h)(std::move(r));
        return;
      }
      asio::post(*io_, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      return;
    }
    asio::post(*ex_, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  [[gnu::always_inline]] void unsubscribe() {
    if (!subscribed_) return;
    subscribed_ = false;
    sub_.~Subscription();
  }

  template <typename Handler>
  [[gnu::always_inline]] void start(Cancellation& ctx, Handler handler) {
    // Read from the handler's own type: the type-erased handler's executor would be wrapped once
    // more on every lookup. A plain io_context's executor is kept as such, cheaper to post to.
    auto hex = asio::get_associated_executor(handler);
    if (const auto* io = hex.template target<asio::io_context::executor_type>()) {
      io_.emplace(*io);
    } else {
      ex_.emplace(hex);
    }
    // Subscribed before the handler is stored: the callback may run at once (ctx has ended) or on
    // another thread at any moment, and then only decides the wait, which this function sees below,
    // so the waiter never resumes inside its own initiation. Built in place, since a subscription
    // can be moved but not assigned. Nothing else touches it before the handler is stored.
    if (!done_.load(std::memory_order_acquire)) {
      ::new (static_cast<void*>(&sub_))
          Cancellation::Subscription(ctx.OnDone([self = this->shared_from_this()](const Error& e) { self->end(e); }));
      subscribed_ = true;
    }
    std::unique_lock lk(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      stored(std::move(handler)).swap(h_);
      waiting_ = true;
      return;
    }
    lk.unlock();
    unsubscribe();
    Outcome r = reason_ ? Outcome(Fail(reason_)) : Outcome(std::move(*v_));
    if (io_) {
      asio::post(*io_, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    } else {
      asio::post(*ex_, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    }
  }

  const std::size_t expect_;
  const Wake wake_;
  mutable SpinMutex mu_;  // guards what follows up to the subscription
  std::atomic<bool> done_{false};
  bool spare_ = false;    // v_ holds a Spare result
  bool waiting_ = false;  // h_ holds the waiter's handler
  std::size_t given_ = 0;
  std::optional<T> v_;
  Error reason_;  // the context's end reason, when it decided the wait
  stored h_;
  // Written before h_ is stored, then touched only by whoever takes h_ (or by start itself when
  // the wait was decided meanwhile).
  union {
    Cancellation::Subscription sub_;
  };
  bool subscribed_ = false;
  std::optional<asio::io_context::executor_type> io_;  // the waiter's executor, a plain io_context's
  std::optional<asio::any_io_executor> ex_;            // or any other
};

template <typename T>
using FirstResultPtr = typename FirstResult<T>::Ptr;

}  // namespace tarnwick::base
