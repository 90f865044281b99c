// The cost of a query's deadline: a context with a 5 s deadline made on an executor and ended
// early, as the handler does for every query, while `queued` other deadlines of the same executor
// are pending (the queries in flight on one thread). Reports allocations per context.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "alloc_count.h"
#include "base/cancel.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::base::Cancellation;
using tarnwick::base::CancellationPtr;

void BM_DeadlineMadeAndEnded(benchmark::State& state) {
  boost::asio::io_context io;
  auto ex = io.get_executor();
  auto bg = Cancellation::Background();
  std::vector<CancellationPtr> queued;
  for (int64_t i = 0; i < state.range(0); ++i) {
    queued.push_back(Cancellation::WithTimeout(ex, bg, 5s + std::chrono::microseconds(i)));
  }
  // Warm the recycling pools before counting.
  for (int i = 0; i < 1000; ++i) Cancellation::WithTimeout(ex, bg, 5s)->Cancel();
  const auto a0 = gAllocs.load();
  for (auto _ : state) {
    auto c = Cancellation::WithTimeout(ex, bg, 5s);
    benchmark::DoNotOptimize(c->Done());
    c->Cancel();
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - a0), benchmark::Counter::kAvgIterations);
  for (auto& c : queued) c->Cancel();
}
BENCHMARK(BM_DeadlineMadeAndEnded)->Arg(0)->Arg(64)->Arg(4096)->Arg(100000);

}  // namespace
