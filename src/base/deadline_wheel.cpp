#include "base/deadline_wheel.h"

#include <algorithm>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

namespace tarnwick::base {

namespace {

constexpr std::int64_t kTickNs = std::chrono::duration_cast<std::chrono::nanoseconds>(DeadlineWheel::kTick).count();
constexpr std::int64_t kMaxSleepTicks = std::chrono::seconds(1) / DeadlineWheel::kTick;
constexpr std::int64_t kMask = static_cast<std::int64_t>(DeadlineWheel::kSlots) - 1;
static_assert((DeadlineWheel::kSlots & (DeadlineWheel::kSlots - 1)) == 0);

// Holds the wheel of one execution context, made on first use with an executor of it, and empties
// it when the context shuts down (entries that outlive the context keep the emptied wheel).
class wheelService : public asio::execution_context::service {
 public:
  using key_type = wheelService;
  static inline asio::execution_context::id id;
  explicit wheelService(asio::execution_context& c) : asio::execution_context::service(c) {}

  std::shared_ptr<DeadlineWheel> get(const asio::any_io_executor& ex) {
    std::lock_guard lk(mu_);
    if (!wheel_) {
      // The tick runs on the context itself, not on a strand the first caller happened to use,
      // and never counts as work that keeps the context running.
      using ioEx = asio::io_context::executor_type;
      if (const auto* io = ex.target<ioEx>()) {
        wheel_ = std::make_shared<DeadlineWheel>(asio::require(*io, asio::execution::outstanding_work.untracked));
      } else if (const auto* st = ex.target<asio::strand<ioEx>>()) {
        wheel_ = std::make_shared<DeadlineWheel>(
            asio::require(st->get_inner_executor(), asio::execution::outstanding_work.untracked));
      } else {
        wheel_ = std::make_shared<DeadlineWheel>(asio::prefer(ex, asio::execution::outstanding_work.untracked));
      }
      if (shut_) wheel_->Shutdown();
    }
    return wheel_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<DeadlineWheel> w;
    {
      std::lock_guard lk(mu_);
      shut_ = true;
      w = wheel_;
    }
    if (w) w->Shutdown();
  }

  std::mutex mu_;
  std::shared_ptr<DeadlineWheel> wheel_;
  bool shut_ = false;
};

}  // namespace

std::shared_ptr<DeadlineWheel> DeadlineWheel::Of(const asio::any_io_executor& ex) {
  // The service registry takes a lock and a search, so each thread remembers the last wheel it
  // used. A remembered wheel that has shut down may belong to a context since destroyed, whose
  // address a new one can reuse: then it asks afresh.
  thread_local asio::execution_context* lastCtx = nullptr;
  thread_local std::shared_ptr<DeadlineWheel> lastWheel;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  if (&ctx != lastCtx || !lastWheel || lastWheel->IsShut()) {
    lastWheel = asio::use_service<wheelService>(ctx).get(ex);
    lastCtx = &ctx;
  }
  return lastWheel;
}

DeadlineWheel::DeadlineWheel(asio::any_io_executor ex) : epoch_(Clock::now()), ex_(std::move(ex)) {}

DeadlineWheel::~DeadlineWheel() {
  // Every bound entry holds the wheel, so none is left to unlink here.
  for (auto& s : slots_) s.clear();
}

std::int64_t DeadlineWheel::tickOf(Clock::time_point now) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch_).count();
  return ns >= 0 ? ns / kTickNs : -((-ns + kTickNs - 1) / kTickNs);
}

std::int64_t DeadlineWheel::tickAtOrAfter(Clock::time_point t) const {
  // In nanoseconds so that a far deadline cannot overflow (steady_clock counts nanoseconds).
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch_).count();
  std::int64_t k = ns / kTickNs;
  if (ns % kTickNs > 0) ++k;
  return k;
}

bool DeadlineWheel::add(Entry& e, Clock::time_point t) {
  std::lock_guard lk(mu_);
  if (shut_.load(std::memory_order_relaxed)) return false;
  if (e.hook_.is_linked()) unlinkLocked(e);
  if (!ticking_) {
    // Nothing is queued, so the ticks since the last one need no look.
    done_ = std::max(done_, tickOf(Clock::now()));
  }
  e.deadline_ = t;
  // A deadline in a tick already fired goes to the next one.
  const std::int64_t k = std::max(tickAtOrAfter(t), done_ + 1);
  e.slot_ = static_cast<std::uint32_t>(k & kMask);
  slots_[e.slot_].push_back(e);
  occupied_[e.slot_ / 64] |= std::uint64_t{1} << (e.slot_ % 64);
  ++size_;
  // Only a deadline before every other one moves the timer; with deadlines of one length, as a
  // query's and its exchanges' are, each new one is the latest, and none does.
  if (!ticking_ || k < armedTick_) armLocked(k);
  return true;
}

void DeadlineWheel::remove(Entry& e) {
  std::lock_guard lk(mu_);
  // The timer stays as it is: when it finds nothing due it sleeps until the next occupied tick.
  if (e.hook_.is_linked()) unlinkLocked(e);
}

void DeadlineWheel::unlinkLocked(Entry& e) {
  List& slot = slots_[e.slot_];
  slot.erase(List::s_iterator_to(e));
  if (slot.empty()) occupied_[e.slot_ / 64] &= ~(std::uint64_t{1} << (e.slot_ % 64));
  --size_;
}

std::int64_t DeadlineWheel::nextOccupiedLocked(std::int64_t from) const {
  // One turn of slots from `from` on, a word of the bitmap at a time.
  constexpr std::size_t kWords = kSlots / 64;
  const auto start = static_cast<std::size_t>(from & kMask);
  for (std::size_t step = 0; step <= kWords; ++step) {
    const std::size_t w = (start / 64 + step) % kWords;
    std::uint64_t bits = occupied_[w];
    if (step == 0) bits &= ~std::uint64_t{0} << (start % 64);            // from start on
    if (step == kWords) bits &= (std::uint64_t{1} << (start % 64)) - 1;  // wrapped: before start
    if (!bits) continue;
    const std::size_t slot = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    return from + static_cast<std::int64_t>((slot - start) & static_cast<std::size_t>(kMask));
  }
  return -1;
}

void DeadlineWheel::armLocked(std::int64_t k) {
  // Never asleep for long, so that a context whose wheel has emptied runs out of work soon after
  // (its timer is left alone when entries leave, not cancelled and set again per query).
  k = std::min(k, tickOf(Clock::now()) + kMaxSleepTicks);
  if (!timer_) timer_.emplace(ex_);
  ticking_ = true;
  armedTick_ = k;
  // Moving the expiry aborts the wait already pending; a completion of it already under way is
  // told apart by its generation and ignored.
  const std::uint64_t gen = ++gen_;
  timer_->expires_at(epoch_ + k * kTick);
  timer_->async_wait([w = weak_from_this(), gen](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->onTick(gen);
  });
}

void DeadlineWheel::onTick(std::uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    if (gen != gen_) return;
  }
  Advance(Clock::now());
  std::lock_guard lk(mu_);
  if (gen != gen_) return;  // an earlier deadline has taken the timer meanwhile
  ticking_ = false;
  if (shut_.load(std::memory_order_relaxed) || size_ == 0) return;
  // Sleep until the next tick that holds an entry (perhaps one of a later turn, looked at and
  // passed over once a turn).
  const std::int64_t next = nextOccupiedLocked(done_ + 1);
  armLocked(next >= 0 ? next : done_ + 1);
}

void DeadlineWheel::Advance(Clock::time_point now) {
  // Owners are pinned under the lock and called after it, in batches, so that a callback may arm
  // or disarm entries, and so that a burst of deadlines needs no allocation.
  struct due {
    Entry* e = nullptr;
    std::shared_ptr<void> owner;
  };
  std::array<due, 32> batch;
  for (bool more = true; more;) {
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      const std::int64_t target = tickOf(now);
      // Each slot is looked at once however far behind the wheel is.
      done_ = std::max(done_, target - static_cast<std::int64_t>(kSlots));
      while (done_ < target && n < batch.size()) {
        List& slot = slots_[static_cast<std::size_t>((done_ + 1) & kMask)];
        for (auto it = slot.begin(); it != slot.end() && n < batch.size();) {
          Entry& e = *it;
          if (e.deadline_ > now) {
            ++it;  // due in a later turn
            continue;
          }
          it = slot.erase(it);
          --size_;
          if (slot.empty()) occupied_[e.slot_ / 64] &= ~(std::uint64_t{1} << (e.slot_ % 64));
          if (auto o = e.pin_(e.owner_)) batch[n++] = due{&e, std::move(o)};
        }
        if (n == batch.size()) break;  // the slot may hold more: come back to it
        ++done_;
      }
      more = done_ < target;
    }
    for (std::size_t i = 0; i < n; ++i) {
      batch[i].e->fire_(batch[i].owner, *batch[i].e);
      batch[i].owner.reset();
    }
  }
}

void DeadlineWheel::Shutdown() {
  std::lock_guard lk(mu_);
  shut_.store(true, std::memory_order_release);
  for (auto& s : slots_) s.clear();
  occupied_.fill(0);
  size_ = 0;
  ticking_ = false;
  ++gen_;
  timer_.reset();
}

std::size_t DeadlineWheel::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

bool DeadlineWheel::Ticking() const {
  std::lock_guard lk(mu_);
  return ticking_;
}

bool DeadlineWheel::IsShut() const { return shut_.load(std::memory_order_acquire); }

}  // namespace tarnwick::base
