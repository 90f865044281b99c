// Cancellation context: an optional deadline, a done signal that any number of coroutines can
// await together with other events, the end reason, and children that end with their parent.
//
//   auto ctx = base::Cancellation::WithTimeout(ex, parent, 5s);
//   auto r = co_await (ch.async_receive(asio::use_awaitable) || ctx->Wait());
//   if (r.index() == 1) co_return base::Fail(ctx->Err());
//
// Every operation is thread-safe. A context that is no longer needed should be Cancel()ed so that
// its place on the deadline wheel and in the parent's child list are freed at once.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/deadline_wheel.h"
#include "base/error.h"
#include "base/recycle.h"
#include "base/spin_mutex.h"

namespace tarnwick::base {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Cancellation;
using CancellationPtr = std::shared_ptr<Cancellation>;

class Cancellation : public std::enable_shared_from_this<Cancellation> {
 public:
  // A context that never ends on its own (it can still be cancelled).
  static CancellationPtr Background();
  // A child that ends when its parent ends or when Cancel() is called.
  static CancellationPtr WithCancel(const CancellationPtr& parent);
  // A child that also ends, with ErrDeadlineExceeded, at the deadline (at most about a tick of
  // ex's deadline wheel after it; Done() and Err() see the deadline at once). The wheel is ex's.
  static CancellationPtr WithDeadline(const asio::any_io_executor& ex, const CancellationPtr& parent,
                                      Clock::time_point deadline);
  static CancellationPtr WithTimeout(const asio::any_io_executor& ex, const CancellationPtr& parent,
                                     Clock::duration d) {
    return WithDeadline(ex, parent, Clock::now() + d);
  }

  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  ~Cancellation();

  // The effective deadline (the earliest of this context's and its ancestors'), if any.
  std::optional<Clock::time_point> Deadline() const {
    if (deadline_ == Clock::time_point::max()) return std::nullopt;
    return deadline_;
  }
  // True once the context has ended (also when its deadline has passed but the timer has not run).
  bool Done() const;
  // Empty while running; ErrCanceled() or ErrDeadlineExceeded() (or the parent's reason) once done.
  Error Err() const;
  // Ends the context and its children with ErrCanceled(). Does nothing when already ended.
  void Cancel() { end(ErrCanceled()); }

  // Completes when the context ends, or when the operation itself is cancelled (as the loser of an
  // awaitable || does). Completion goes through the waiter's associated executor.
  template <typename Token = asio::use_awaitable_t<>>
  auto AsyncWait(Token&& token = {}) {
    return asio::async_initiate<Token, void()>(
        [self = shared_from_this()](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          self->asyncWaitImpl(std::move(ex), std::move(handler));
        },
        token);
  }
  asio::awaitable<void> Wait() { return AsyncWait(asio::use_awaitable); }

  // A callback run once when the context ends, with the end reason, on the thread that ends it
  // (at once, inline, when it has already ended). Dropping the Subscription withdraws it without
  // any further work; a callback that is already running may still finish, so it must own what it
  // touches and be safe to run from any thread.
  // Move-only: a callback that owns a shared_ptr fits inside it, where std::function allocates.
  using DoneCallback = std::move_only_function<void(const Error&)>;
  // Their nodes are recycled: a query registers and withdraws several.
  using CallbackList = std::list<DoneCallback, Recycling<DoneCallback>>;
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : c_(std::move(o.c_)), it_(o.it_) { o.c_.reset(); }
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Cancellation;
    std::weak_ptr<Cancellation> c_;
    CallbackList::iterator it_;
  };
  [[nodiscard]] Subscription OnDone(DoneCallback cb);

  // The number of children still attached (ended or destroyed children detach themselves).
  std::size_t NumChildren() const;

  struct Waiter;
  using WaiterList = std::list<std::shared_ptr<Waiter>, Recycling<std::shared_ptr<Waiter>>>;

 private:
  struct Token {};

 public:
  Cancellation(Token, CancellationPtr parent, Clock::time_point deadline);

 private:
  void asyncWaitImpl(asio::any_io_executor ex, asio::any_completion_handler<void()> h);
  void end(const Error& reason);
  void endFromParent(const Error& reason);
  void finish(const Error& reason);
  void attach();
  void leaveParent();
  static void onDeadline(const std::shared_ptr<void>& self, DeadlineWheel::Entry&);

  const CancellationPtr parent_;
  const Clock::time_point deadline_;
  std::atomic<bool> done_{false};

  // Children and deadlines are linked in place, so that a context costs no allocation beyond its
  // own: a query makes one per step that bounds it.
  using ListHook = boost::intrusive::list_member_hook<>;
  // Guarded by the parent's mu_.
  ListHook childHook_;
  bool in_parent_ = false;
  using ChildList =
      boost::intrusive::list<Cancellation,
                             boost::intrusive::member_hook<Cancellation, ListHook, &Cancellation::childHook_>>;

  mutable SpinMutex mu_;
  Error err_;
  ChildList children_;
  WaiterList waiters_;
  CallbackList callbacks_;
  // Ends this context at its own deadline (unbound when the deadline is inherited).
  DeadlineWheel::Entry deadlineEntry_;
};

// A one-shot signal: fires once, can be awaited by many, together with other events.
class Signal {
 public:
  Signal() : c_(Cancellation::Background()) {}
  void Fire() { c_->Cancel(); }
  bool Fired() const { return c_->Done(); }
  asio::awaitable<void> Wait() { return c_->Wait(); }

 private:
  CancellationPtr c_;
};

}  // namespace tarnwick::base
