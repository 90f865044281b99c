// The address-validation tokens (NEW_TOKEN) that servers hand the HTTP/3 client, kept for the next
// connection to the same server so that it skips the Retry round trip.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::upstream::http::h3 {

// Address-validation tokens (NEW_TOKEN) per server, for up to maxServers servers (the least
// recently used dropped first) with up to maxTokens each (the oldest dropped first). A token is
// used once.
class TokenStore {
 public:
  TokenStore(std::size_t maxServers, std::size_t maxTokens) : maxServers_(maxServers), maxTokens_(maxTokens) {}
  void Put(const std::string& key, std::vector<std::uint8_t> token);
  // The newest token for key, removed from the store.
  std::optional<std::vector<std::uint8_t>> Pop(const std::string& key);

 private:
  struct entry {
    std::string key;
    std::deque<std::vector<std::uint8_t>> tokens;
  };
  const std::size_t maxServers_, maxTokens_;
  mutable std::mutex mu_;
  std::list<entry> lru_;  // front: most recent
  std::unordered_map<std::string, std::list<entry>::iterator> idx_;
};

}  // namespace tarnwick::upstream::http::h3
