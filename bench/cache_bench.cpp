// The response cache: ConcurrentLRU get and add from 1, 2 and 8 threads, a whole cache-step hit
// with its heap allocations, and the resident memory per cached answer.
//
// A counting global operator new reports heap allocations per iteration ("allocs"). The memory
// figure ("rss_per_entry") is the growth of the resident set while 100,000 typical answers are
// stored through the cache step, divided by their number; "packed" is one answer's packed size.
//   build/bench/cache_bench --benchmark_filter=Memory   # alone, so earlier runs do not skew it
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "cache/concurrent_lru.h"
#include "cache/mem_cache.h"
#include "plugin/cache.h"
#include "util/util.h"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using SysClock = std::chrono::system_clock;

constexpr int kEntries = 100000;

void reportAllocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
}

// A query as a client sends it: one question, RD, an EDNS0 record.
dns::MsgPtr typicalQuery(int i, std::uint16_t id = 0x1234) {
  auto name = *dns::Name::FromText("host" + std::to_string(i) + ".example.com.");
  auto q = std::make_shared<dns::Msg>(dns::Msg::NewQuery(name, dns::TypeA, id));
  q->Extra().push_back(dns::NewOPT(1232));
  return q;
}

// Its answer: two A records and the OPT record.
dns::Msg typicalAnswer(const dns::Msg& q) {
  dns::Msg r;
  r.SetReply(q);
  r.hdr.recursion_available = true;
  r.Answer().push_back(dns::NewA(q.question[0].name, 300, {192, 0, 2, 1}));
  r.Answer().push_back(dns::NewA(q.question[0].name, 300, {192, 0, 2, 2}));
  r.Extra().push_back(dns::NewOPT(1232));
  return r;
}

std::vector<std::string> keys(int n) {
  std::vector<std::string> ks;
  ks.reserve(n);
  for (int i = 0; i < n; ++i) ks.push_back(*util::GetMsgKey(*typicalQuery(i), 0));
  return ks;
}

using Lru = cache::ConcurrentLRU<cache::elem>;

Lru& sharedLRU() {
  static Lru* l = [] {
    auto* c = new Lru(256, kEntries / 256, nullptr, nullptr);
    const std::vector<std::uint8_t> v(78, 0);
    auto now = SysClock::now();
    for (const auto& k : keys(kEntries)) c->Add(k, cache::elem{now, now}, v);
    return c;
  }();
  return *l;
}
const std::vector<std::string>& sharedKeys() {
  static const std::vector<std::string> ks = keys(kEntries);
  return ks;
}

void BM_ConcurrentLRUGet(benchmark::State& state) {
  Lru& c = sharedLRU();
  const auto& ks = sharedKeys();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  std::uint64_t before = gAllocs.load();
  const std::size_t n = state.range(0);
  for (auto _ : state) {
    // As the cache step reads it: the stored bytes in place, under the shard lock.
    bool hit = c.GetWith(ks[i % n], [](const cache::elem& e, std::span<const std::uint8_t> b) {
      benchmark::DoNotOptimize(e);
      benchmark::DoNotOptimize(b.data());
    });
    benchmark::DoNotOptimize(hit);
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) reportAllocs(state, before);
}
// Over all 100,000 keys (memory-bound) and over 1,000 hot keys.
BENCHMARK(BM_ConcurrentLRUGet)->Arg(kEntries)->Arg(1000)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Adds to a full cache: every add of a key not held evicts the shard's oldest entry.
void BM_ConcurrentLRUAdd(benchmark::State& state) {
  Lru& c = sharedLRU();
  static const std::vector<std::string> more = keys(2 * kEntries);
  const std::vector<std::uint8_t> v(78, 0);
  auto now = SysClock::now();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    c.Add(more[i % more.size()], cache::elem{now, now}, v);
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentLRUAdd)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Answers a query as an upstream would.
class answering : public core::Executable {
 public:
  asio::awaitable<base::Error> Exec(const base::CancellationPtr&, core::Context& qctx, const core::NodePtr&) override {
    qctx.SetResponse(std::make_shared<dns::Msg>(typicalAnswer(*qctx.Q())), core::ContextStatus::Responded);
    co_return base::Error{};
  }
};

std::shared_ptr<plugin::cache_step::cachePlugin> newStep(asio::io_context& io, int size) {
  std::vector<asio::any_io_executor> exs{io.get_executor()};
  plugin::cache_step::Args a;
  a.Size = size;
  a.CacheEverything = true;
  return *plugin::cache_step::newCachePlugin(exs, core::NewBP("cache", "cache"), a);
}

// One cache-step hit: key, lookup, unpack, TTL aging; the unpacked message is the only
// allocation expected (message, its vectors and names).
void BM_CacheStepHit(benchmark::State& state) {
  asio::io_context io;
  auto step = newStep(io, 1024);
  auto next = core::WrapExecutable(std::make_shared<answering>());
  auto q = typicalQuery(1);
  auto ctx = base::Cancellation::Background();
  {
    auto qctx = core::Context::NewContext(q, nullptr);
    bool done = false;
    asio::co_spawn(io, step->Exec(ctx, *qctx, next), [&](std::exception_ptr, base::Error) { done = true; });
    while (!done) io.run_one();
  }
  auto qctx = core::Context::NewContext(q, nullptr);
  std::uint64_t before = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        before = gAllocs.load();
        for (auto _ : state) {
          auto err = co_await step->Exec(ctx, *qctx, next);
          benchmark::DoNotOptimize(err);
        }
        reportAllocs(state, before);
        step->Shutdown();  // ends the cleaner, so the io_context runs out of work
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheStepHit);

long rssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * 4096;
}

void BM_Memory(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto step = newStep(io, kEntries);
    auto next = core::WrapExecutable(std::make_shared<answering>());
    auto ctx = base::Cancellation::Background();
    std::vector<dns::MsgPtr> qs;
    for (int i = 0; i < kEntries; ++i) qs.push_back(typicalQuery(i));
    malloc_trim(0);
    const long before = rssBytes();
    for (int i = 0; i < kEntries; ++i) {
      auto qctx = core::Context::NewContext(qs[i], nullptr);
      asio::co_spawn(io, step->Exec(ctx, *qctx, next), asio::detached);
      io.poll();
    }
    malloc_trim(0);
    const long after = rssBytes();
    auto* mem = dynamic_cast<cache::MemCache*>(step->Backend().get());
    state.counters["entries"] = static_cast<double>(mem->Len());
    state.counters["rss_per_entry"] = static_cast<double>(after - before) / static_cast<double>(mem->Len());
    auto probe = mem->Lookup(*util::GetMsgKey(*qs[0], 0));
    state.counters["packed"] = static_cast<double>(probe.v->size());
    state.counters["key"] = static_cast<double>(util::GetMsgKey(*qs[0], 0)->size());
    step->Shutdown();
  }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
