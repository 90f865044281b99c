// Counters of the query path, one block per serving thread. A thread bumps only its own block,
// with a plain load and store (no locked instruction, no shared cache line), so counting costs a
// few instructions per query; a reader sums every thread's block when it wants the totals.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace tarnwick::core {

// Written by one thread, read by any: relaxed atomics, so a reader sees a whole value that may be
// a moment old, and the writer's increment compiles to an ordinary add.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// The query types counted by name; every other type counts as Other, so the set stays small.
enum class QType : std::uint8_t { A, AAAA, CNAME, MX, TXT, PTR, NS, SOA, SRV, HTTPS, SVCB, ANY, Other, Count };
inline constexpr std::size_t kQTypes = static_cast<std::size_t>(QType::Count);
QType QTypeOf(std::uint16_t type);
std::string_view QTypeName(QType t);

// The rcodes counted by name.
enum class RcodeClass : std::uint8_t { NoError, NXDomain, ServFail, Refused, Other, Count };
inline constexpr std::size_t kRcodeClasses = static_cast<std::size_t>(RcodeClass::Count);
RcodeClass RcodeClassOf(int rcode);
std::string_view RcodeClassName(RcodeClass c);

// Who made the answer a client got; the handler counts each answer once by it.
enum class AnsweredBy : std::uint8_t {
  None,  // not marked (no answer, or made by a step that does not say)
  Hosts,
  Blacklist,
  Cache,
  LazyCache,  // an expired entry, answered while it is refreshed
  Upstream,
  Local,     // the split's local upstreams
  Remote,    // the split's remote upstreams
  ServFail,  // made by the handler because the chain failed
  Count
};
inline constexpr std::size_t kAnsweredBy = static_cast<std::size_t>(AnsweredBy::Count);
// "hosts", "cache", ...; Local and Remote are "upstream" (the split has counters of its own).
std::string_view AnsweredByName(AnsweredBy a);

// The fields of the per-thread block, once as counters (T = Counter) and once as their sums
// (T = std::uint64_t); a new counter is one more field here and one more line in Fields.
template <typename T>
struct QueryCountersOf {
  T queriesUDP{};
  T queriesTCP{};
  T answered{};  // an answer was handed to the writer
  T servfail{};  // of those, made here because the chain failed
  T noAnswer{};  // the chain ended without an answer (dropped, or turned away by the limiter)

  // Turned away before the chain: a client outside the allowed networks (a UDP query dropped or a
  // TCP connection closed at accept), and queries over a client's rate.
  T notAllowedUDP{};
  T notAllowedTCP{};
  T rateLimitedUDP{};
  T rateLimitedTCP{};
  T limiterRejected{};  // turned away by the concurrency limiter (full queue, or waited too long)

  std::array<T, kQTypes> queriesByType{};
  std::array<T, kRcodeClasses> answersByRcode{};
  std::array<T, kAnsweredBy> answersBy{};

  // Client TCP connections: the open ones are the difference.
  T tcpOpened{};
  T tcpClosed{};

  // The cache step, whichever backend.
  T cacheHits{};
  T cacheLazyHits{};  // expired entries answered in lazy mode (not in cacheHits)
  T cacheMisses{};
  T cacheLazyRefreshes{};
  T redisErrors{};

  // Applies f(a's field, b's field) to every field, arrays element by element.
  template <typename A, typename B, typename F>
  static void Fields(A& a, B& b, F&& f) {
    auto one = [&](auto& x, auto& y) {
      if constexpr (requires { x.size(); }) {
        for (std::size_t i = 0; i < x.size(); ++i) f(x[i], y[i]);
      } else {
        f(x, y);
      }
    };
    one(a.queriesUDP, b.queriesUDP);
    one(a.queriesTCP, b.queriesTCP);
    one(a.answered, b.answered);
    one(a.servfail, b.servfail);
    one(a.noAnswer, b.noAnswer);
    one(a.notAllowedUDP, b.notAllowedUDP);
    one(a.notAllowedTCP, b.notAllowedTCP);
    one(a.rateLimitedUDP, b.rateLimitedUDP);
    one(a.rateLimitedTCP, b.rateLimitedTCP);
    one(a.limiterRejected, b.limiterRejected);
    one(a.queriesByType, b.queriesByType);
    one(a.answersByRcode, b.answersByRcode);
    one(a.answersBy, b.answersBy);
    one(a.tcpOpened, b.tcpOpened);
    one(a.tcpClosed, b.tcpClosed);
    one(a.cacheHits, b.cacheHits);
    one(a.cacheLazyHits, b.cacheLazyHits);
    one(a.cacheMisses, b.cacheMisses);
    one(a.cacheLazyRefreshes, b.cacheLazyRefreshes);
    one(a.redisErrors, b.redisErrors);
  }
};

struct QueryCounters : QueryCountersOf<Counter> {
  using Totals = QueryCountersOf<std::uint64_t>;
};

// This thread's block, made on the thread's first use and never freed (a thread that ends still
// counts in the totals).
QueryCounters& ThreadCounters();
// The sum over every thread's block.
QueryCounters::Totals SumCounters();

}  // namespace tarnwick::core
