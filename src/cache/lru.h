// A bounded map from text keys to values that forgets the least recently used entry when full.
// Not safe for concurrent use; ConcurrentLRU puts shards of it behind locks.
//
// Entries live in one allocation each (links, value, key bytes and optional tail bytes stored with
// the value) on an intrusive list; the index is an open-addressing table of tagged entry pointers
// with linear probing and backward-shift deletion. A hit moves an entry by relinking it: no
// allocation, no copy of the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::cache {

// The keyed 64-bit hash of a key (XXH3).
std::uint64_t HashKey(std::string_view key, std::uint64_t seed);
// A fresh random seed.
std::uint64_t RandomSeed();
// Fatal "LRU: invalid max size: <n>".
[[noreturn]] void invalidMaxSize(long long n);
// Fatal: the table keeps a tag in the top 16 bits of entry addresses, which user space leaves
// clear on the platforms we build for.
[[noreturn]] void entryAddressTooHigh();

template <typename V>
class LRU {
 public:
  // Called for entries that leave through eviction, Del or Clean.
  using EvictFunc = std::function<void(std::string_view key, V& v)>;

  LRU(long long maxSize, EvictFunc onEvict, std::uint64_t seed = RandomSeed())
      : maxSize_(static_cast<std::size_t>(maxSize > 0 ? maxSize : 1)), onEvict_(std::move(onEvict)), seed_(seed) {
    if (maxSize <= 0) invalidMaxSize(maxSize);
    // Enough room that the table never needs to exceed maxCap_ (load at most ~0.7).
    maxCap_ = maxSize_ + maxSize_ * 3 / 7 + 1;
  }
  LRU(const LRU&) = delete;
  LRU& operator=(const LRU&) = delete;
  ~LRU() {
    for (Link* l = head_.next; l != &head_;) {
      Link* n = l->next;
      freeNode(static_cast<Node*>(l));
      l = n;
    }
  }

  std::uint64_t Hash(std::string_view key) const { return HashKey(key, seed_); }

  void Add(std::string_view key, V v) { Add(key, std::move(v), {}, Hash(key)); }
  // The same with tail bytes kept beside the value (see Get), and the key's hash computed by the
  // caller with this LRU's seed.
  void Add(std::string_view key, V v, std::span<const std::uint8_t> tail, std::uint64_t h) {
    if (std::size_t slot = find(key, h); slot != kNone) {
      Node* n = nodeAt(slot);
      if (n->tailLen == tail.size()) {
        n->v = std::move(v);
        if (!tail.empty()) std::memcpy(n->tail(), tail.data(), tail.size());
        moveToBack(n);
        return;
      }
      // Another tail size: a new entry in the old one's place.
      eraseSlot(slot);
      unlink(n);
      freeNode(n);
    }
    while (len_ >= maxSize_) {
      ++evictions_;
      Node* old = static_cast<Node*>(head_.next);
      eraseSlot(find(old->key(), Hash(old->key())));
      unlink(old);
      if (onEvict_) onEvict_(old->key(), old->v);
      freeNode(old);
    }
    Node* n = newNode(key, std::move(v), tail);
    if ((len_ + 1) * 10 > cap_ * 7 && cap_ < maxCap_) grow();
    insertSlot(n, h);
    linkBack(n);
  }

  void Del(std::string_view key) { Del(key, Hash(key)); }
  void Del(std::string_view key, std::uint64_t h) {
    std::size_t slot = find(key, h);
    if (slot == kNone) return;
    Node* n = nodeAt(slot);
    eraseSlot(slot);
    unlink(n);
    if (onEvict_) onEvict_(n->key(), n->v);
    freeNode(n);
  }

  // Removes the oldest entry and returns it; onEvict is not called.
  std::optional<std::pair<std::string, V>> PopOldest() {
    if (len_ == 0) return std::nullopt;
    Node* n = static_cast<Node*>(head_.next);
    eraseSlot(find(n->key(), Hash(n->key())));
    unlink(n);
    std::optional<std::pair<std::string, V>> r(std::in_place, std::string(n->key()), std::move(n->v));
    freeNode(n);
    return r;
  }

  // Removes (with onEvict) every entry, oldest first, for which pred(key, value) is true.
  template <typename Pred>
  int Clean(Pred&& pred) {
    int removed = 0;
    for (Link* l = head_.next; l != &head_;) {
      Link* following = l->next;
      Node* n = static_cast<Node*>(l);
      if (pred(n->key(), static_cast<const V&>(n->v))) {
        eraseSlot(find(n->key(), Hash(n->key())));
        unlink(n);
        if (onEvict_) onEvict_(n->key(), n->v);
        freeNode(n);
        ++removed;
      }
      l = following;
    }
    return removed;
  }

  // The value, now the most recently used, or null; tail, when given, receives the tail bytes.
  // Both stay valid until the next change of this LRU.
  V* Get(std::string_view key) { return Get(key, Hash(key)); }
  V* Get(std::string_view key, std::uint64_t h, std::span<const std::uint8_t>* tail = nullptr) {
    std::size_t slot = find(key, h);
    if (slot == kNone) return nullptr;
    Node* n = nodeAt(slot);
    moveToBack(n);
    if (tail) *tail = {n->tail(), n->tailLen};
    return &n->v;
  }

  std::size_t Len() const { return len_; }
  // Entries pushed out by Add for room (not those removed by Del or Clean).
  std::uint64_t Evictions() const { return evictions_; }

 private:
  struct Link {
    Link* prev;
    Link* next;
  };
  // The key's bytes follow the node, then the tail's. The hash is not kept: it is recomputed
  // from the key on the rare paths that need it (deletion, growth), which keeps entries small.
  struct Node : Link {
    V v;
    std::uint32_t keyLen;
    std::uint32_t tailLen;
    std::string_view key() const { return {reinterpret_cast<const char*>(this + 1), keyLen}; }
    std::uint8_t* tail() { return reinterpret_cast<std::uint8_t*>(this + 1) + keyLen; }
  };
  static constexpr std::size_t kNone = ~std::size_t{0};
  // Slots hold an entry pointer with 16 bits of its hash in the unused top bits, so most probes
  // that miss never touch the entry.
  static constexpr int kTagShift = 48;
  static constexpr std::uintptr_t kPtrMask = (std::uintptr_t{1} << kTagShift) - 1;

  // The table position comes from the upper half of the hash, the tag from bits 16 to 31, and
  // ConcurrentLRU picks shards by the lowest bits, so the three stay independent.
  static std::uintptr_t tag(std::uint64_t h) { return static_cast<std::uintptr_t>((h >> 16) & 0xffff) << kTagShift; }
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(((h >> 32) * cap_) >> 32); }
  Node* nodeAt(std::size_t slot) const { return reinterpret_cast<Node*>(slots_[slot] & kPtrMask); }

  Node* newNode(std::string_view key, V&& v, std::span<const std::uint8_t> tail) {
    void* mem = ::operator new(sizeof(Node) + key.size() + tail.size());
    if ((reinterpret_cast<std::uintptr_t>(mem) & ~kPtrMask) != 0) entryAddressTooHigh();
    Node* n = ::new (mem) Node{{nullptr, nullptr},
                               std::move(v),
                               static_cast<std::uint32_t>(key.size()),
                               static_cast<std::uint32_t>(tail.size())};
    if (!key.empty()) std::memcpy(static_cast<void*>(n + 1), key.data(), key.size());
    if (!tail.empty()) std::memcpy(n->tail(), tail.data(), tail.size());
    return n;
  }
  static void freeNode(Node* n) {
    n->~Node();
    ::operator delete(static_cast<void*>(n));
  }

  std::size_t find(std::string_view key, std::uint64_t h) const {
    if (len_ == 0) return kNone;
    const std::uintptr_t t = tag(h);
    for (std::size_t i = home(h);; i = (i + 1 == cap_) ? 0 : i + 1) {
      std::uintptr_t s = slots_[i];
      if (s == 0) return kNone;
      if ((s & ~kPtrMask) == t) {
        const Node* n = reinterpret_cast<const Node*>(s & kPtrMask);
        if (n->keyLen == key.size() && std::memcmp(n + 1, key.data(), key.size()) == 0) return i;
      }
    }
  }

  void insertSlot(Node* n, std::uint64_t h) {
    const std::uintptr_t s = reinterpret_cast<std::uintptr_t>(n) | tag(h);
    for (std::size_t i = home(h);; i = (i + 1 == cap_) ? 0 : i + 1) {
      if (slots_[i] == 0) {
        slots_[i] = s;
        ++len_;
        return;
      }
    }
  }

  // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
  void eraseSlot(std::size_t i) {
    --len_;
    for (std::size_t j = i;;) {
      j = (j + 1 == cap_) ? 0 : j + 1;
      std::uintptr_t s = slots_[j];
      if (s == 0) break;
      std::size_t k = home(Hash(reinterpret_cast<const Node*>(s & kPtrMask)->key()));
      // Move s back to i unless its home lies cyclically in (i, j].
      bool stays = (i <= j) ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) {
        slots_[i] = s;
        i = j;
      }
    }
    slots_[i] = 0;
  }

  void grow() {
    std::size_t want = cap_ == 0 ? 8 : cap_ * 2;
    if (want > maxCap_) want = maxCap_;
    std::vector<std::uintptr_t> old(want, 0);
    old.swap(slots_);
    cap_ = want;
    len_ = 0;
    for (std::uintptr_t s : old) {
      if (s != 0) {
        Node* n = reinterpret_cast<Node*>(s & kPtrMask);
        insertSlot(n, Hash(n->key()));
      }
    }
  }

  void unlink(Link* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
  }
  void linkBack(Link* l) {
    l->prev = head_.prev;
    l->next = &head_;
    head_.prev->next = l;
    head_.prev = l;
  }
  void moveToBack(Link* l) {
    if (head_.prev == l) return;
    unlink(l);
    linkBack(l);
  }

  std::size_t maxSize_;
  std::size_t maxCap_;
  EvictFunc onEvict_;
  std::uint64_t seed_;
  Link head_{&head_, &head_};  // front (next) is the oldest, back (prev) the newest
  std::vector<std::uintptr_t> slots_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
  std::uint64_t evictions_ = 0;
};

template <typename V>
std::unique_ptr<LRU<V>> NewLRU(long long maxSize, typename LRU<V>::EvictFunc onEvict = nullptr) {
  return std::make_unique<LRU<V>>(maxSize, std::move(onEvict));
}

}  // namespace tarnwick::cache
