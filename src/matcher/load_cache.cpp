/*
 * Keeps type-erased values in a map under a reader-writer lock, and expires keys through a
 * deadline queue with its own mutex. RemoveAfter queues a deadline and starts the worker thread on
 * first use; once the deadline passes, the worker calls Remove. The two locks are never held
 * together, so lookups go on while timers are handled.
 */
#include "matcher/load_cache.h"

namespace tarnwick::matcher::load_cache {

Cache::~Cache() {
  {
    std::lock_guard lk(tmu_);
    stop_ = true;
  }
  // stop_ was set under tmu_, so the worker cannot miss this wake-up between its test and its
  // wait. Deadlines still pending are dropped.
  tcv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
}

NNCache Cache::NewNamespace() {
  const std::uint32_t n = nn_.fetch_add(1, std::memory_order_relaxed) + 1;
  return NNCache(std::to_string(n), this);
}

std::pair<std::any, bool> Cache::Get(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return {std::any{}, false};
  return {it->second, true};
}

void Cache::Store(const std::string& key, std::any value) {
  std::unique_lock lk(mu_);
  m_.insert_or_assign(key, std::move(value));
}

void Cache::Remove(const std::string& key) {
  std::any dropped;  // destroyed outside the lock
  std::unique_lock lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return;
  dropped = std::move(it->second);
  m_.erase(it);
  lk.unlock();
}

void Cache::Purge() {
  std::unordered_map<std::string, std::any> old;
  std::unique_lock lk(mu_);
  // The swap keeps the exclusive lock short: the old values are destroyed on return, after the
  // unlock.
  old.swap(m_);
  lk.unlock();
}

std::size_t Cache::Len() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

void Cache::RemoveAfter(std::string key, std::chrono::steady_clock::duration d) {
  {
    std::lock_guard lk(tmu_);
    timers_.emplace(std::chrono::steady_clock::now() + d, std::move(key));
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timerLoop(); });
  }
  // The new deadline may be earlier than the one the worker is sleeping towards, so it must look
  // at the heap again.
  tcv_.notify_all();
}

void Cache::timerLoop() {
  std::unique_lock lk(tmu_);
  while (!stop_) {
    if (timers_.empty()) {
      tcv_.wait(lk);
      continue;
    }
    const auto when = timers_.top().first;
    if (std::chrono::steady_clock::now() < when) {
      tcv_.wait_until(lk, when);
      continue;
    }
    std::string key = timers_.top().second;
    timers_.pop();
    lk.unlock();
    Remove(key);
    lk.lock();
  }
}

std::unique_ptr<Cache> NewCache() { return std::make_unique<Cache>(); }

Cache& GetCache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace tarnwick::matcher::load_cache
