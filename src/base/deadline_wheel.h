// The coarse deadlines of one execution context: a hashed timing wheel with a fixed tick and one
// steady_timer, shared by every deadline that runs on the context.
//
// A query bounds itself and its exchanges with deadlines that almost never pass. Here an entry is
// linked into the slot of its tick and unlinked again in O(1) under a brief lock, without an
// allocation. The timer sleeps until the first tick that holds an entry, a second at most, and is
// left alone when entries leave: when it wakes to find nothing due it sleeps again, and it stops
// once nothing is queued. An entry moves it only when it falls before the tick the timer is set
// for; deadlines of one length (a query's 5 s, an exchange's) never do, so a busy context
// reprograms its timer about once a second, not per query and not per tick.
//
// An entry fires no earlier than its deadline and at most about one tick after it (plus however
// long its thread takes to come round to the tick). Firing runs the entry's callback on a thread
// of the context, outside the wheel's lock, while the entry's owner is held alive; an owner that
// is being destroyed is skipped.
//
//   entry.Bind(DeadlineWheel::Of(ex), this, &onDeadline);
//   entry.Arm(Clock::now() + 5s);   // or again, to move it
//   entry.Disarm();                 // also done by ~Entry
//
// Once the execution context shuts down the wheel drops what it holds and accepts nothing more.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/spin_mutex.h"

namespace tarnwick::base {

namespace asio = boost::asio;

class DeadlineWheel : public std::enable_shared_from_this<DeadlineWheel> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTick = std::chrono::milliseconds(5);
  // A power of two; one turn (about 5 s) covers the usual query and exchange deadlines, so most
  // entries are looked at once. Longer ones stay in their slot and are passed over once a turn.
  static constexpr std::size_t kSlots = 1024;

  class Entry {
   public:
    // Called once per arming that passes, with the pinned owner and the entry. The entry is no
    // longer queued; the callback may Arm it again.
    using Fire = void (*)(const std::shared_ptr<void>& owner, Entry& e);

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { Disarm(); }

    // Once, before the first Arm: the wheel, the owner and the callback. The owner is a T held by
    // a shared_ptr; firing locks its weak_from_this() to hold it alive (one that can no longer be
    // locked is being destroyed, and is not called). The entry must be off the wheel before the
    // owner's memory goes: ~Entry takes it off, or the owner Detach()es an entry it knows is not
    // queued.
    template <typename T>
    void Bind(std::shared_ptr<DeadlineWheel> wheel, T* owner, Fire fire) {
      wheel_ = std::move(wheel);
      owner_ = owner;
      pin_ = [](void* o) -> std::shared_ptr<void> { return static_cast<T*>(o)->weak_from_this().lock(); };
      fire_ = fire;
    }
    bool Bound() const { return wheel_ != nullptr; }
    // Queues the entry to fire at t, moving it when it is queued already. False when the wheel
    // has shut down (the entry then never fires).
    bool Arm(Clock::time_point t) { return wheel_->add(*this, t); }
    // Takes the entry off the wheel; it does not fire after this returns, except through a firing
    // that had already begun.
    void Disarm() {
      if (wheel_) wheel_->remove(*this);
    }
    // For an owner that knows the entry is not queued (it was disarmed, or it fired, and nothing
    // arms it again): lets go of the wheel, so that destruction takes no lock.
    void Detach() { wheel_.reset(); }

   private:
    friend class DeadlineWheel;
    boost::intrusive::list_member_hook<> hook_;  // guarded by the wheel's lock, as is deadline_
    Clock::time_point deadline_{};
    std::uint32_t slot_ = 0;
    std::shared_ptr<DeadlineWheel> wheel_;
    // A raw pointer and a function rather than a weak_ptr: binding costs no reference count.
    void* owner_ = nullptr;
    std::shared_ptr<void> (*pin_)(void*) = nullptr;
    Fire fire_ = nullptr;
  };

  // The wheel of ex's execution context.
  static std::shared_ptr<DeadlineWheel> Of(const asio::any_io_executor& ex);

  // A wheel on ex that no execution context shuts down: for tests, which drive it with Advance.
  explicit DeadlineWheel(asio::any_io_executor ex);
  DeadlineWheel(const DeadlineWheel&) = delete;
  DeadlineWheel& operator=(const DeadlineWheel&) = delete;
  ~DeadlineWheel();

  // Fires every queued entry whose deadline is at or before now. The tick calls it; tests may too.
  void Advance(Clock::time_point now);
  // Drops every entry and stops the tick for good.
  void Shutdown();

  std::size_t Size() const;
  // Whether the timer is armed.
  bool Ticking() const;
  bool IsShut() const;

 private:
  using List =
      boost::intrusive::list<Entry,
                             boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>, &Entry::hook_>,
                             boost::intrusive::constant_time_size<false>>;

  bool add(Entry& e, Clock::time_point t);
  void remove(Entry& e);
  // The tick whose start is at or after t, so that an entry never fires early.
  std::int64_t tickAtOrAfter(Clock::time_point t) const;
  std::int64_t tickOf(Clock::time_point now) const;
  // Called with mu_ held.
  void unlinkLocked(Entry& e);
  std::int64_t nextOccupiedLocked(std::int64_t from) const;  // the first tick from `from` with an entry
  void armLocked(std::int64_t k);                            // the timer for tick k
  void onTick(std::uint64_t gen);

  mutable SpinMutex mu_;
  const Clock::time_point epoch_;
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> timer_;
  std::array<List, kSlots> slots_;
  std::array<std::uint64_t, kSlots / 64> occupied_{};  // a bit per slot that holds an entry
  std::size_t size_ = 0;
  std::int64_t done_ = 0;       // every tick up to this one has been fired
  std::int64_t armedTick_ = 0;  // while ticking_: the tick the timer is set for
  std::uint64_t gen_ = 0;       // the timer's current arming
  bool ticking_ = false;
  std::atomic<bool> shut_{false};  // written under mu_
};

}  // namespace tarnwick::base
