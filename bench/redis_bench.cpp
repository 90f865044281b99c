// Lookups through the Redis backend against a real redis-server on loopback: one lookup at a time,
// and many in flight at once on the one pipelined connection. The server inherits the benchmark's
// CPU affinity: run it as `taskset -c A,B build/bench/redis_bench`.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/redis_cache.h"
#include "support/peers_redis.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Server {
  testsupport::TempDir dir;
  testsupport::RedisServer redis{dir.Path()};
};

Server& server() {
  static Server s;
  return s;
}

void BM_RedisGet(benchmark::State& state) {
  const int inFlight = static_cast<int>(state.range(0));
  asio::io_context io;
  const asio::any_io_executor exs[] = {io.get_executor()};
  auto c = cache::NewRedisCache(exs, "redis://127.0.0.1:" + std::to_string(server().redis.Port()), 1000ms, {});
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  auto cacheImpl = *c;
  const std::string key = "bench-key";
  std::vector<std::uint8_t> value(120, 0xab);  // a typical packed answer
  const auto now = cache::SysClock::now();
  cacheImpl->Store(key, value, now, now + 1h);
  const auto bg = base::Cancellation::Background();

  int left = 0, misses = 0;
  auto one = [&]() -> asio::awaitable<void> {
    auto r = co_await cacheImpl->Get(bg, key);
    if (!r.v) ++misses;
    --left;
  };
  // Until the store has landed.
  for (int i = 0; i < 100; ++i) {
    misses = 0;
    left = 1;
    asio::co_spawn(io, one(), asio::detached);
    while (left > 0) io.run_one();
    if (misses == 0) break;
  }
  misses = 0;
  for (auto _ : state) {
    left = inFlight;
    for (int i = 0; i < inFlight; ++i) asio::co_spawn(io, one(), asio::detached);
    while (left > 0) io.run_one();
  }
  if (misses > 0 || cacheImpl->disabled()) state.SkipWithError("lookups missed");
  state.SetItemsProcessed(state.iterations() * inFlight);
  cacheImpl->Close();
}
BENCHMARK(BM_RedisGet)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

}  // namespace
