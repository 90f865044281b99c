// The serving thread a caller runs on. Each serving thread runs its own io_context, and whatever
// keeps connections per thread (the upstreams, the Redis client) picks its own by this index, so a
// query, its socket and the answer stay on one thread.
#pragma once

#include <cstddef>

namespace tarnwick::net {

// The index of the serving thread that runs the caller; 0 for any other thread.
std::size_t ThreadShard();
// Called once by each serving thread before it runs its io_context.
void SetThreadShard(std::size_t i);

}  // namespace tarnwick::net
