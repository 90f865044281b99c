// A short-lived store that lets several configuration entries naming the same geo data file share
// one decoded copy while the configuration is loaded.
//
// Keys are removed by timers (RemoveAfter), which fire on one background thread per cache; the
// forwarder purges the whole cache once its chain is built.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::matcher::load_cache {

class NNCache;

class Cache {
 public:
  Cache() = default;
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A namespace view whose prefix is the next counter value in decimal ("1", "2", ...).
  NNCache NewNamespace();

  std::pair<std::any, bool> Get(const std::string& key) const;
  void Store(const std::string& key, std::any value);
  void Remove(const std::string& key);
  // Drops every entry. Timers still pending find nothing to remove later.
  void Purge();
  // Removes key once d has passed, whatever is stored under it by then.
  void RemoveAfter(std::string key, std::chrono::steady_clock::duration d);

  std::size_t Len() const;

 private:
  void timerLoop();

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::any> m_;
  std::atomic<std::uint32_t> nn_{0};

  // Removal timers: a min-heap of deadlines served by one thread, started with the first timer.
  using Timer = std::pair<std::chrono::steady_clock::time_point, std::string>;
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const { return a.first > b.first; }
  };
  std::mutex tmu_;
  std::condition_variable tcv_;
  std::priority_queue<Timer, std::vector<Timer>, Later> timers_;
  bool stop_ = false;
  std::thread timer_thread_;
};

// Keys are stored as the prefix followed directly by the key.
class NNCache {
 public:
  NNCache(std::string prefix, Cache* c) : prefix_(std::move(prefix)), c_(c) {}

  std::pair<std::any, bool> Get(std::string_view key) const { return c_->Get(combineKey(key)); }
  void Store(std::string_view key, std::any value) { c_->Store(combineKey(key), std::move(value)); }
  void Remove(std::string_view key) { c_->Remove(combineKey(key)); }
  void RemoveAfter(std::string_view key, std::chrono::steady_clock::duration d) { c_->RemoveAfter(combineKey(key), d); }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string combineKey(std::string_view key) const {
    std::string k;
    k.reserve(prefix_.size() + key.size());
    k.append(prefix_).append(key);
    return k;
  }

  std::string prefix_;
  Cache* c_;
};

std::unique_ptr<Cache> NewCache();

// The process-wide cache. It is never destroyed, so timers may still touch it while the process
// exits.
Cache& GetCache();

// How long a decoded geo data file stays in the cache.
inline constexpr std::chrono::seconds kEntryLifetime{15};

}  // namespace tarnwick::matcher::load_cache
