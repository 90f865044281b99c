#include "core/metrics.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

#include "log/log.h"

namespace tarnwick::core {

namespace {

struct series {
  std::string address;
  SeriesKind kind;
  std::vector<std::unique_ptr<UpstreamCounters>> blocks;  // one per thread that used it
};

struct upstreamRegistry {
  std::mutex mu;
  std::vector<std::unique_ptr<series>> all;
  std::vector<std::unique_ptr<UpstreamCounters*[]>> tables;  // the threads' tables of their blocks
};

upstreamRegistry& upstreams() {
  static auto* r = new upstreamRegistry;  // outlives every thread that may still count at exit
  return *r;
}

struct cacheRegistry {
  std::mutex mu;
  std::list<CacheReporter> reporters;
};

cacheRegistry& caches() {
  static auto* r = new cacheRegistry;
  return *r;
}

}  // namespace

std::string_view UpstreamErrorName(UpstreamError e) {
  static constexpr std::string_view names[] = {"timeout", "connection", "tls", "http", "other"};
  static_assert(std::size(names) == kUpstreamErrors);
  const auto i = static_cast<std::size_t>(e);
  return names[i < kUpstreamErrors ? i : kUpstreamErrors - 1];
}

std::uint32_t UpstreamSeries(std::string_view address, SeriesKind kind) {
  auto& r = upstreams();
  std::lock_guard lk(r.mu);
  for (std::size_t i = 0; i < r.all.size(); ++i) {
    if (r.all[i]->address == address && r.all[i]->kind == kind) return static_cast<std::uint32_t>(i);
  }
  r.all.push_back(std::make_unique<series>(series{std::string(address), kind, {}}));
  return static_cast<std::uint32_t>(r.all.size() - 1);
}

namespace detail {

constinit thread_local UpstreamCounters** threadUpstreamBlocks = nullptr;
constinit thread_local std::uint32_t threadUpstreamBlockCount = 0;

UpstreamCounters& makeThreadUpstreamCounters(std::uint32_t id) {
  auto& r = upstreams();
  std::lock_guard lk(r.mu);
  if (id >= r.all.size()) log::Fatal("core: unknown upstream series");
  if (id >= threadUpstreamBlockCount) {
    // Grown by doubling. Every table stays in the registry, as the blocks do: a thread that ends
    // leaves nothing unowned, and the series are few.
    const std::uint32_t n = std::max<std::uint32_t>(id + 1, 2 * threadUpstreamBlockCount);
    r.tables.push_back(std::make_unique<UpstreamCounters*[]>(n));
    UpstreamCounters** grown = r.tables.back().get();
    std::copy_n(threadUpstreamBlocks, threadUpstreamBlockCount, grown);
    threadUpstreamBlocks = grown;
    threadUpstreamBlockCount = n;
  }
  auto& blocks = r.all[id]->blocks;
  blocks.push_back(std::make_unique<UpstreamCounters>());
  threadUpstreamBlocks[id] = blocks.back().get();
  return *threadUpstreamBlocks[id];
}

}  // namespace detail

std::vector<UpstreamTotals> SumUpstreamCounters() {
  std::vector<UpstreamTotals> out;
  auto& r = upstreams();
  std::lock_guard lk(r.mu);
  out.reserve(r.all.size());
  for (const auto& s : r.all) {
    UpstreamTotals t{s->address, {}, s->kind};
    for (const auto& b : s->blocks) {
      UpstreamCounters::Fields(*b, t.totals, [](const Counter& c, std::uint64_t& sum) { sum += c.Get(); });
    }
    out.push_back(std::move(t));
  }
  return out;
}

namespace detail {
std::atomic<bool> upstreamTiming{false};
}  // namespace detail

void SetUpstreamTiming(bool on) { detail::upstreamTiming.store(on, std::memory_order_relaxed); }

std::shared_ptr<void> AddCacheReporter(CacheReporter f) {
  auto& r = caches();
  std::list<CacheReporter>::iterator it;
  {
    std::lock_guard lk(r.mu);
    it = r.reporters.insert(r.reporters.end(), std::move(f));
  }
  // The deleter takes the lock a scrape holds while it calls the reporters: once the handle is
  // gone, the reporter has finished and never runs again.
  return std::shared_ptr<void>(nullptr, [it](void*) {
    auto& reg = caches();
    std::lock_guard lk(reg.mu);
    reg.reporters.erase(it);
  });
}

CacheReport ReadCacheReports() {
  CacheReport rep;
  auto& r = caches();
  std::lock_guard lk(r.mu);
  for (const auto& f : r.reporters) f(rep);
  return rep;
}

}  // namespace tarnwick::core
