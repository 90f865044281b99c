// Counters of the query path, one block per serving thread. A thread bumps only its own block,
// with a plain load and store (no locked instruction, no shared cache line), so counting costs a
// few instructions per query; a reader sums every thread's block when it wants the totals.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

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

// What the query path counts; a new counter is one more field here and one more line in Sum.
struct QueryCounters {
  Counter queriesUDP;
  Counter queriesTCP;
  Counter answered;  // an answer was handed to the writer
  Counter servfail;  // of those, made here because the chain failed
  Counter noAnswer;  // the chain ended without an answer (dropped, or turned away by the limiter)

  // Turned away before the chain: a client outside the allowed networks (a UDP query dropped or a
  // TCP connection closed at accept), and queries over a client's rate.
  Counter notAllowedUDP;
  Counter notAllowedTCP;
  Counter rateLimitedUDP;
  Counter rateLimitedTCP;

  struct Totals {
    std::uint64_t queriesUDP = 0, queriesTCP = 0, answered = 0, servfail = 0, noAnswer = 0;
    std::uint64_t notAllowedUDP = 0, notAllowedTCP = 0, rateLimitedUDP = 0, rateLimitedTCP = 0;
  };
};

// This thread's block, made on the thread's first use and never freed (a thread that ends still
// counts in the totals).
QueryCounters& ThreadCounters();
// The sum over every thread's block.
QueryCounters::Totals SumCounters();

}  // namespace tarnwick::core
