// The reply that hiredis reads from a RESP2 text, for tests of reply parsing.
#pragma once

#include <hiredis/hiredis.h>

#include <stdexcept>
#include <string_view>

#include "cache/redis_client.h"

namespace tarnwick::cache {

inline Reply ReadReply(std::string_view resp) {
  redisReader* r = redisReaderCreate();
  redisReaderFeed(r, resp.data(), resp.size());
  void* out = nullptr;
  const int rc = redisReaderGetReply(r, &out);
  redisReaderFree(r);
  if (rc != REDIS_OK || !out) throw std::runtime_error("incomplete RESP text");
  return Reply(static_cast<redisReply*>(out));
}

}  // namespace tarnwick::cache
