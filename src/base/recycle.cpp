/*
 * Empties a thread's free lists when it ends, through the destructor of a thread_local object.
 */
#include "base/recycle.h"

namespace tarnwick::base::recycle {

namespace {

struct reaper {
  ~reaper() {
    // Set before the lists are emptied: from here on give sends blocks to the heap.
    tls.ended = true;
    for (auto& l : tls.lists) {
      while (block* b = l.head) {
        l.head = b->next;
        ::operator delete(b);
      }
      l.idle = 0;
    }
  }
};

}  // namespace

void registerThread() {
  thread_local reaper r;
  (void)r;
  tls.registered = true;
}

std::size_t IdleBlocks() {
  std::size_t n = 0;
  for (const auto& l : tls.lists) n += l.idle;
  return n;
}

}  // namespace tarnwick::base::recycle
