#include "base/cancel.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <optional>
#include <vector>

namespace tarnwick::base {

// One pending AsyncWait. Whoever flips `fired` first (the context ending, or the operation being
// cancelled) completes the handler; the other side does nothing.
struct Cancellation::Waiter {
  Waiter(asio::any_io_executor e, asio::any_completion_handler<void()> handler)
      : ex(std::move(e)), h(std::move(handler)) {}
  std::atomic<bool> fired{false};
  asio::any_io_executor ex;
  asio::any_completion_handler<void()> h;
  WaiterList::iterator pos;

  void complete() {
    // Never inline: the ending thread may be deep inside another task.
    asio::post(ex, std::move(h));
  }
};

Cancellation::Cancellation(Token, CancellationPtr parent, Clock::time_point deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Cancellation::~Cancellation() {
  // An ended context has already left the wheel and its parent's list: every end goes through
  // finish(), and whoever ended it held a reference until then.
  if (done_.load(std::memory_order_acquire)) {
    deadlineEntry_.Detach();
    return;
  }
  deadlineEntry_.Disarm();
  leaveParent();
}

CancellationPtr Cancellation::Background() {
  return std::allocate_shared<Cancellation>(Recycling<Cancellation>{}, Token{}, nullptr, Clock::time_point::max());
}

void Cancellation::attach() {
  // Register with the parent, or end at once when the parent already has.
  Error parent_err;
  {
    std::lock_guard lk(parent_->mu_);
    if (parent_->err_) {
      parent_err = parent_->err_;
    } else {
      parent_->children_.push_back(*this);
      in_parent_ = true;
    }
  }
  if (parent_err) endFromParent(parent_err);
}

void Cancellation::leaveParent() {
  if (!parent_) return;
  std::lock_guard lk(parent_->mu_);
  if (in_parent_) {
    parent_->children_.erase(parent_->children_.iterator_to(*this));
    in_parent_ = false;
  }
}

CancellationPtr Cancellation::WithCancel(const CancellationPtr& parent) {
  auto c = std::allocate_shared<Cancellation>(Recycling<Cancellation>{}, Token{}, parent, parent->deadline_);
  c->attach();
  return c;
}

CancellationPtr Cancellation::WithDeadline(const asio::any_io_executor& ex, const CancellationPtr& parent,
                                           Clock::time_point deadline) {
  const bool own = deadline < parent->deadline_;
  auto c = std::allocate_shared<Cancellation>(Recycling<Cancellation>{}, Token{}, parent,
                                              own ? deadline : parent->deadline_);
  const bool past = own && Clock::now() >= deadline;
  // Bound before the context is shared with its parent, which may end it from another thread.
  if (own && !past) c->deadlineEntry_.Bind(DeadlineWheel::Of(ex), c.get(), &Cancellation::onDeadline);
  c->attach();
  if (past) {
    // Already past: end now, or Wait() would only ever complete through the parent.
    c->end(ErrDeadlineExceeded());
  } else if (c->deadlineEntry_.Bound()) {
    // Once the context has shut down nothing is queued (Done() still sees the deadline).
    c->deadlineEntry_.Arm(deadline);
    // Ended by the parent meanwhile: its finish() may have looked for it before the wheel had it.
    if (c->done_.load(std::memory_order_acquire)) c->deadlineEntry_.Disarm();
  }
  return c;
}

void Cancellation::onDeadline(const std::shared_ptr<void>& self, DeadlineWheel::Entry&) {
  static_cast<Cancellation*>(self.get())->end(ErrDeadlineExceeded());
}

std::size_t Cancellation::NumChildren() const {
  std::lock_guard lk(mu_);
  return children_.size();
}

bool Cancellation::Done() const {
  if (done_.load(std::memory_order_acquire)) return true;
  return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_;
}

Error Cancellation::Err() const {
  if (done_.load(std::memory_order_acquire)) {
    std::lock_guard lk(mu_);
    return err_;
  }
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) return ErrDeadlineExceeded();
  return {};
}

void Cancellation::end(const Error& reason) {
  // Leave the parent's child list first so that it does not grow with finished children.
  leaveParent();
  finish(reason);
}

void Cancellation::endFromParent(const Error& reason) {
  // The parent has already dropped its child list; only this context's state changes.
  finish(reason);
}

void Cancellation::finish(const Error& reason) {
  WaiterList waiters;
  CallbackList callbacks;
  std::vector<CancellationPtr> children;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = reason;
    done_.store(true, std::memory_order_release);
    waiters.swap(waiters_);
    callbacks.swap(callbacks_);
    // A child that cannot be locked is being destroyed; it finds itself detached and is done.
    for (auto& ch : children_) {
      if (auto sp = ch.weak_from_this().lock()) children.push_back(std::move(sp));
      ch.in_parent_ = false;
    }
    children_.clear();
  }
  deadlineEntry_.Disarm();
  for (auto& w : waiters) {
    if (!w->fired.exchange(true)) w->complete();
  }
  for (auto& cb : callbacks) cb(reason);
  for (auto& c : children) c->endFromParent(reason);
}

Cancellation::Subscription Cancellation::OnDone(DoneCallback cb) {
  Subscription sub;
  Error ended;
  {
    std::lock_guard lk(mu_);
    if (err_) {
      ended = err_;
    } else {
      callbacks_.push_back(std::move(cb));
      sub.c_ = weak_from_this();
      sub.it_ = std::prev(callbacks_.end());
      return sub;
    }
  }
  cb(ended);
  return sub;
}

Cancellation::Subscription::~Subscription() {
  auto c = c_.lock();
  if (!c) return;
  std::lock_guard lk(c->mu_);
  // Once the context has ended its list was handed to the ending thread; nothing to withdraw.
  if (!c->err_) c->callbacks_.erase(it_);
}

void Cancellation::asyncWaitImpl(asio::any_io_executor ex, asio::any_completion_handler<void()> h) {
  auto slot = asio::get_associated_cancellation_slot(h);
  auto w = std::allocate_shared<Waiter>(Recycling<Waiter>{}, std::move(ex), std::move(h));
  {
    std::unique_lock lk(mu_);
    if (!err_) {
      waiters_.push_back(w);
      w->pos = std::prev(waiters_.end());
      // Assigned before initiation returns, so no one can emit on the slot concurrently.
      if (slot.is_connected()) {
        slot.assign([w, self = weak_from_this()](asio::cancellation_type) {
          if (w->fired.exchange(true)) return;
          if (auto s = self.lock()) {
            std::lock_guard lk2(s->mu_);
            if (!s->err_) s->waiters_.erase(w->pos);
          }
          w->complete();
        });
      }
      return;
    }
  }
  w->fired = true;
  w->complete();
}

}  // namespace tarnwick::base
