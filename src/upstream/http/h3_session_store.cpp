/*
 * Keeps up to cap_ tickets in a mutex-guarded list, one per key. Put replaces a key's ticket and
 * moves it to the front; Get returns a copy without reordering, so eviction follows Put order.
 */
#include "upstream/http/h3_session_store.h"

namespace tarnwick::upstream::http::h3 {

void SessionStore::Put(const std::string& key, Ticket t) {
  std::lock_guard lk(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      lru_.erase(it);
      break;
    }
  }
  lru_.emplace_front(key, std::move(t));
  while (lru_.size() > cap_) lru_.pop_back();
}

std::optional<SessionStore::Ticket> SessionStore::Get(const std::string& key) const {
  std::lock_guard lk(mu_);
  for (const auto& [k, t] : lru_) {
    if (k == key) return t;
  }
  return std::nullopt;
}

}  // namespace tarnwick::upstream::http::h3
