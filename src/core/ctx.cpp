#include "core/ctx.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace tarnwick::core {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

// One pending AsyncWait. Whoever flips `fired` first (the context ending, or the operation being
// cancelled) completes the handler; the other side does nothing.
struct Ctx::Waiter {
  Waiter(asio::any_io_executor e, asio::any_completion_handler<void()> handler)
      : ex(std::move(e)), h(std::move(handler)) {}
  std::atomic<bool> fired{false};
  asio::any_io_executor ex;
  asio::any_completion_handler<void()> h;
  std::list<std::shared_ptr<Waiter>>::iterator pos;

  void complete() {
    // Never inline: the ending thread may be deep inside another task.
    asio::post(ex, std::move(h));
  }
};

Ctx::Ctx(Token, CtxPtr parent, Clock::time_point deadline) : parent_(std::move(parent)), deadline_(deadline) {}

Ctx::~Ctx() {
  if (parent_) {
    std::lock_guard lk(parent_->mu_);
    if (in_parent_ && !parent_->err_) parent_->children_.erase(self_in_parent_);
  }
}

CtxPtr Ctx::Background() { return std::make_shared<Ctx>(Token{}, nullptr, Clock::time_point::max()); }

void Ctx::attach() {
  // Register with the parent, or end at once when the parent already has.
  Error parent_err;
  {
    std::lock_guard lk(parent_->mu_);
    if (parent_->err_) {
      parent_err = parent_->err_;
    } else {
      parent_->children_.push_back(weak_from_this());
      self_in_parent_ = std::prev(parent_->children_.end());
      in_parent_ = true;
    }
  }
  if (parent_err) endFromParent(parent_err);
}

CtxPtr Ctx::WithCancel(const CtxPtr& parent) {
  auto c = std::make_shared<Ctx>(Token{}, parent, parent->deadline_);
  c->attach();
  return c;
}

CtxPtr Ctx::WithDeadline(const asio::any_io_executor& ex, const CtxPtr& parent, Clock::time_point deadline) {
  const bool own = deadline < parent->deadline_;
  auto c = std::make_shared<Ctx>(Token{}, parent, own ? deadline : parent->deadline_);
  c->attach();
  if (own && Clock::now() >= deadline) {
    // Already past: end now, or Wait() would only ever complete through the parent.
    c->end(ErrDeadlineExceeded());
  } else if (own && !c->Done()) {
    std::lock_guard lk(c->mu_);
    if (!c->err_) {
      c->timer_ = std::make_unique<asio::steady_timer>(ex, deadline);
      c->timer_->async_wait([w = c->weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = w.lock()) self->end(ErrDeadlineExceeded());
      });
    }
  }
  return c;
}

std::size_t Ctx::NumChildren() const {
  std::lock_guard lk(mu_);
  return children_.size();
}

bool Ctx::Done() const {
  if (done_.load(std::memory_order_acquire)) return true;
  return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_;
}

Error Ctx::Err() const {
  if (done_.load(std::memory_order_acquire)) {
    std::lock_guard lk(mu_);
    return err_;
  }
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) return ErrDeadlineExceeded();
  return {};
}

void Ctx::end(const Error& reason) {
  // Leave the parent's child list first so that it does not grow with finished children.
  if (parent_) {
    std::lock_guard lk(parent_->mu_);
    if (in_parent_ && !parent_->err_) {
      parent_->children_.erase(self_in_parent_);
    }
    in_parent_ = false;
  }
  finish(reason);
}

void Ctx::endFromParent(const Error& reason) {
  // The parent has already dropped its child list; only this context's state changes.
  finish(reason);
}

void Ctx::finish(const Error& reason) {
  std::list<std::shared_ptr<Waiter>> waiters;
  std::list<DoneCallback> callbacks;
  std::list<std::weak_ptr<Ctx>> children;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = reason;
    done_.store(true, std::memory_order_release);
    waiters.swap(waiters_);
    callbacks.swap(callbacks_);
    children.swap(children_);
    if (timer_) timer_->cancel();
  }
  for (auto& w : waiters) {
    if (!w->fired.exchange(true)) w->complete();
  }
  for (auto& cb : callbacks) cb(reason);
  for (auto& wc : children) {
    if (auto c = wc.lock()) {
      {
        std::lock_guard lk(mu_);
        c->in_parent_ = false;
      }
      c->endFromParent(reason);
    }
  }
}

Ctx::Subscription Ctx::OnDone(DoneCallback cb) {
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

Ctx::Subscription::~Subscription() {
  auto c = c_.lock();
  if (!c) return;
  std::lock_guard lk(c->mu_);
  // Once the context has ended its list was handed to the ending thread; nothing to withdraw.
  if (!c->err_) c->callbacks_.erase(it_);
}

void Ctx::asyncWaitImpl(asio::any_io_executor ex, asio::any_completion_handler<void()> h) {
  auto slot = asio::get_associated_cancellation_slot(h);
  auto w = std::make_shared<Waiter>(std::move(ex), std::move(h));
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

}  // namespace tarnwick::core
