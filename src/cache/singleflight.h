// A duplicate-call suppressor by key: while a call holds a key, another caller for the same key
// neither waits nor starts a second call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tarnwick::cache {

class SingleFlight {
  struct state;

 public:
  // Holds a key until destroyed or released.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { Release(); }
    const std::string& Key() const { return key_; }
    void Release() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      s_->running.erase(key_);
      s_.reset();
    }

   private:
    friend class SingleFlight;
    Guard(std::shared_ptr<state> s, std::string key) : s_(std::move(s)), key_(std::move(key)) {}
    std::shared_ptr<state> s_;
    std::string key_;
  };

  // The key's guard, or nothing when a call for the key is running.
  std::optional<Guard> TryAcquire(std::string_view key) {
    std::string k(key);
    std::lock_guard lk(s_->mu);
    if (!s_->running.insert(k).second) return std::nullopt;
    return Guard(s_, std::move(k));
  }

  std::size_t Running() const {
    std::lock_guard lk(s_->mu);
    return s_->running.size();
  }

 private:
  struct state {
    mutable std::mutex mu;
    std::unordered_set<std::string> running;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace tarnwick::cache
