// The Redis backend of the cache step (placeholder declaration; the implementation replaces it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "cache/backend.h"
#include "log/log.h"
#include "util/util.h"

namespace tarnwick::cache {

class RedisCache : public Backend {};

core::Result<std::shared_ptr<RedisCache>> NewRedisCache(std::span<const asio::any_io_executor> exs,
                                                        std::string_view url, std::chrono::milliseconds clientTimeout,
                                                        log::Logger logger,
                                                        std::shared_ptr<const util::CertPool> roots = nullptr);

}  // namespace tarnwick::cache
