// The chain queries run through, replaced while serving (a reload) at no shared cost per query.
//
// Every serving thread has a slot of its own holding a pin: a shared_ptr to a small record that
// holds the chain's first node. Each thread's pin is a record of its own, with its control block
// alone on its cache lines. A query copies its thread's pin and drops it when it ends, so its
// reference count changes on a line only that thread writes: no lock, no line that moves between
// threads. The chain's own count changes only when a pin is made or freed, never per query.
//
// A swap makes one pin per thread off the serving threads, then posts each to its thread, which
// puts it in its slot: the slot is read and written only by its own thread, so it needs no lock or
// atomic either. A query in flight keeps the pin it copied and finishes on its chain; a thread's
// old pin goes when its slot and its last query have let go of it, and an old chain when every
// thread's old pin has gone. A pin's release hook, when set, gets the chain at that moment, so
// the caller can free it away from the serving threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/chain.h"

namespace tarnwick::server {

class ChainSlots {
 public:
  // Apart from its neighbours: the control block of a pin made by MakePin fills its own lines.
  struct alignas(64) Held {
    Held(core::NodePtr e, std::function<void(core::NodePtr)> r) : entry(std::move(e)), release(std::move(r)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (release) release(std::move(entry));
    }
    core::NodePtr entry;
    std::function<void(core::NodePtr)> release;  // runs once, with entry, when the last pin goes
  };
  using Pin = std::shared_ptr<const Held>;

  // A pin of its own for one thread.
  static Pin MakePin(core::NodePtr entry, std::function<void(core::NodePtr)> release = nullptr) {
    return std::make_shared<const Held>(std::move(entry), std::move(release));
  }

  // threads slots, all empty; threadIndex names the calling serving thread (0 to threads - 1).
  ChainSlots(std::size_t threads, std::size_t (*threadIndex)())
      : n_(threads == 0 ? 1 : threads), index_(threadIndex), slots_(std::make_unique<Slot[]>(n_)) {}

  std::size_t Size() const { return n_; }

  // The calling serving thread's pin (empty before the first Set): copy it to keep its chain for
  // as long as a query runs. Only a serving thread may call it: another thread's read would race
  // with its thread's Set.
  const Pin& Current() const { return slots_[index_() % n_].pin; }

  // Puts p in slot i and returns the pin it replaces. Call it on serving thread i, or before the
  // serving threads run.
  Pin Set(std::size_t i, Pin p) {
    slots_[i % n_].pin.swap(p);
    return p;
  }

 private:
  struct alignas(64) Slot {
    Pin pin;
  };

  std::size_t n_;
  std::size_t (*index_)();
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace tarnwick::server
