// A recycling allocator for the small objects every query makes and frees: its context, the
// deadline that bounds it, its result slot, the copy of its question.
//
//   auto c = std::allocate_shared<Cancellation>(base::Recycling<Cancellation>{}, ...);
//
// Freed blocks wait in a list per thread and per size (a multiple of 16 bytes, up to 512) for the
// next object of that size, so a query in the steady state costs no heap call for them. A block
// freed on another thread joins that thread's list; each list keeps at most kMaxIdle blocks and
// hands the rest back to the heap, so memory held idle stays bounded. Requests of more than one
// object, larger or over-aligned ones go to the heap directly.
//
// Under AddressSanitizer every request goes to the heap, so that a use after free stays visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tarnwick::base {

namespace recycle {

inline constexpr std::size_t kGrain = 16;
inline constexpr std::size_t kMaxBlock = 512;
inline constexpr std::size_t kClasses = kMaxBlock / kGrain;
inline constexpr std::uint32_t kMaxIdle = 256;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif
#else
inline constexpr bool kEnabled = true;
#endif

struct block {
  block* next;
};

struct freeList {
  block* head;
  std::uint32_t idle;
};

// Trivially destructible, so usable until the thread's very end: an object freed by another
// thread-local's destructor after the lists were emptied goes to the heap (see `ended`).
struct threadLists {
  freeList lists[kClasses];
  bool registered;  // the end-of-thread cleanup is set up
  bool ended;       // the thread is ending: nothing more is kept
};
inline thread_local constinit threadLists tls{};

// Sets up the cleanup that frees this thread's idle blocks when it ends.
void registerThread();

inline void* take(std::size_t size) {
  freeList& l = tls.lists[(size - 1) / kGrain];
  if (block* b = l.head) {
    l.head = b->next;
    --l.idle;
    return b;
  }
  return ::operator new((size + kGrain - 1) / kGrain * kGrain);
}

inline void give(void* p, std::size_t size) {
  threadLists& t = tls;
  freeList& l = t.lists[(size - 1) / kGrain];
  if (l.idle >= kMaxIdle || t.ended) {
    ::operator delete(p);
    return;
  }
  if (!t.registered) registerThread();
  auto* b = static_cast<block*>(p);
  b->next = l.head;
  l.head = b;
  ++l.idle;
}

// The idle blocks this thread holds, over all sizes (for tests).
std::size_t IdleBlocks();

}  // namespace recycle

template <typename T>
struct Recycling {
  using value_type = T;

  Recycling() = default;
  template <typename U>
  Recycling(const Recycling<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  static constexpr bool pooled =
      recycle::kEnabled && sizeof(T) <= recycle::kMaxBlock && alignof(T) <= alignof(std::max_align_t);

  T* allocate(std::size_t n) {
    if (pooled && n == 1) return static_cast<T*>(recycle::take(sizeof(T)));
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled && n == 1) {
      recycle::give(p, sizeof(T));
      return;
    }
    ::operator delete (p, std::align_val_t{alignof(T)});
  }

  template <typename U>
  bool operator==(const Recycling<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarnwick::base
