/*
 * Ends the process when a ConcurrentLRU is given no shards.
 */
#include "cache/concurrent_lru.h"

#include "log/log.h"

namespace tarnwick::cache {

void invalidShardNum(long long n) { log::Fatal(fmt::format("ConcurrentLRU: invalid shard number: {}", n)); }

}  // namespace tarnwick::cache
