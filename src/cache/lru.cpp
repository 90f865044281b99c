/*
 * Supplies the key hash, the seed and the fatal exits the LRU templates call.
 */
#include "cache/lru.h"

#include <xxhash.h>

#include <random>

#include "log/log.h"

namespace tarnwick::cache {

std::uint64_t HashKey(std::string_view key, std::uint64_t seed) {
  return XXH3_64bits_withSeed(key.data(), key.size(), seed);
}

std::uint64_t RandomSeed() {
  std::random_device rd;
  // One draw gives 32 bits, so two fill the seed.
  return (std::uint64_t{rd()} << 32) ^ rd();
}

void invalidMaxSize(long long n) { log::Fatal(fmt::format("LRU: invalid max size: {}", n)); }

void entryAddressTooHigh() { log::Fatal("LRU: entry address uses the top 16 bits"); }

}  // namespace tarnwick::cache
