/*
 * Keeps the index in thread-local storage, so reads and writes need no lock.
 */
#include "net/thread_shard.h"

namespace tarnwick::net {

namespace {
thread_local std::size_t threadShard = 0;
}  // namespace

std::size_t ThreadShard() { return threadShard; }
void SetThreadShard(std::size_t i) { threadShard = i; }

}  // namespace tarnwick::net
