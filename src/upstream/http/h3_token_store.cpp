/*
 * Keeps tokens per server in a recency list, with idx_ mapping each key to its list node; both
 * change together under mu_.
 */
#include "upstream/http/h3_token_store.h"

namespace tarnwick::upstream::http::h3 {

void TokenStore::Put(const std::string& key, std::vector<std::uint8_t> token) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(key);
  if (it == idx_.end()) {
    lru_.push_front(entry{key, {}});
    idx_[key] = lru_.begin();
    while (lru_.size() > maxServers_) {
      idx_.erase(lru_.back().key);
      lru_.pop_back();
    }
  } else {
    // Splicing relinks the node without invalidating the iterator in idx_. Either branch leaves
    // this server at the front, which the code below relies on.
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  auto& toks = lru_.front().tokens;
  toks.push_back(std::move(token));
  while (toks.size() > maxTokens_) toks.pop_front();
}

std::optional<std::vector<std::uint8_t>> TokenStore::Pop(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(key);
  if (it == idx_.end()) return std::nullopt;
  auto& toks = it->second->tokens;
  auto t = std::move(toks.back());
  toks.pop_back();
  // A server without tokens is dropped, so it takes up no place.
  if (toks.empty()) {
    lru_.erase(it->second);
    idx_.erase(it);
  } else {
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  return t;
}

}  // namespace tarnwick::upstream::http::h3
