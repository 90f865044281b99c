// LRU shards behind one lock each, picked by a keyed hash of the key, so that concurrent queries
// rarely contend. Every operation holds exactly one shard lock at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "cache/lru.h"

namespace tarnwick::cache {

// Fatal "ConcurrentLRU: invalid shard number: <n>".
[[noreturn]] void invalidShardNum(long long n);

template <typename V>
class ConcurrentLRU {
 public:
  using EvictFunc = typename LRU<V>::EvictFunc;
  // Applied, under the shard lock, to values found by Get.
  using GetFunc = std::function<V(std::string_view key, const V& v)>;

  ConcurrentLRU(long long shardNum, long long maxSizePerShard, EvictFunc onEvict, GetFunc onGet) : seed_(RandomSeed()) {
    if (shardNum <= 0) invalidShardNum(shardNum);
    shards_.reserve(static_cast<std::size_t>(shardNum));
    for (long long i = 0; i < shardNum; ++i) {
      shards_.push_back(std::make_unique<shardedLRU>(onGet, maxSizePerShard, onEvict, seed_));
    }
  }

  // tail: bytes kept in the entry beside the value (see GetWith).
  void Add(std::string_view key, V v, std::span<const std::uint8_t> tail = {}) {
    const std::uint64_t h = HashKey(key, seed_);
    shardedLRU& s = shard(h);
    std::lock_guard lk(s.mu);
    s.lru.Add(key, std::move(v), tail, h);
  }

  void Del(std::string_view key) {
    const std::uint64_t h = HashKey(key, seed_);
    shardedLRU& s = shard(h);
    std::lock_guard lk(s.mu);
    s.lru.Del(key, h);
  }

  std::optional<V> Get(std::string_view key) {
    const std::uint64_t h = HashKey(key, seed_);
    shardedLRU& s = shard(h);
    std::lock_guard lk(s.mu);
    V* v = s.lru.Get(key, h);
    if (!v) return std::nullopt;
    if (s.onGet) return s.onGet(key, *v);
    return *v;
  }

  // Runs f(value, tail bytes) on the found entry under the shard lock, without copying it out;
  // false on a miss. onGet is not applied.
  template <typename F>
  bool GetWith(std::string_view key, F&& f) {
    const std::uint64_t h = HashKey(key, seed_);
    shardedLRU& s = shard(h);
    std::lock_guard lk(s.mu);
    std::span<const std::uint8_t> tail;
    V* v = s.lru.Get(key, h, &tail);
    if (!v) return false;
    f(static_cast<const V&>(*v), tail);
    return true;
  }

  // The shards one after another in index order, each under its own lock.
  template <typename Pred>
  int Clean(Pred&& pred) {
    int removed = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s->mu);
      removed += s->lru.Clean(pred);
    }
    return removed;
  }

  // The sum of the shard lengths, each read under its lock.
  std::size_t Len() {
    std::size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s->mu);
      n += s->lru.Len();
    }
    return n;
  }

  // The same for the evictions of every shard.
  std::uint64_t Evictions() {
    std::uint64_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s->mu);
      n += s->lru.Evictions();
    }
    return n;
  }

  std::size_t shardNum() const { return shards_.size(); }

 private:
  // Aligned to a cache line so that the locks of neighbouring shards do not share one.
  struct alignas(64) shardedLRU {
    shardedLRU(GetFunc g, long long maxSize, EvictFunc e, std::uint64_t seed)
        : onGet(std::move(g)), lru(maxSize, std::move(e), seed) {}
    GetFunc onGet;
    std::mutex mu;
    LRU<V> lru;
  };

  shardedLRU& shard(std::uint64_t h) { return *shards_[h % shards_.size()]; }

  std::uint64_t seed_;
  std::vector<std::unique_ptr<shardedLRU>> shards_;
};

template <typename V>
std::unique_ptr<ConcurrentLRU<V>> NewConcurrentLRU(long long shardNum, long long maxSizePerShard,
                                                   typename ConcurrentLRU<V>::EvictFunc onEvict = nullptr,
                                                   typename ConcurrentLRU<V>::GetFunc onGet = nullptr) {
  return std::make_unique<ConcurrentLRU<V>>(shardNum, maxSizePerShard, std::move(onEvict), std::move(onGet));
}

}  // namespace tarnwick::cache
