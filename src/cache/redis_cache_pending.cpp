// Until the Redis backend is built into this tree, a Redis URL is refused at start-up. The file
// drops out by itself once redis_cache.cpp is present.
#if !__has_include("cache/redis_cache.cpp")
#include "cache/redis_cache.h"

namespace tarnwick::cache {

core::Result<std::shared_ptr<RedisCache>> NewRedisCache(std::span<const asio::any_io_executor>, std::string_view,
                                                        std::chrono::milliseconds, log::Logger,
                                                        std::shared_ptr<const util::CertPool>) {
  return core::Fail(core::Error::New("redis: the Redis backend is not built yet"));
}

}  // namespace tarnwick::cache
#endif
