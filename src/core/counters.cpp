#include "core/counters.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::core {

namespace {

// Every block ever made; taken only when a thread makes its block and when the totals are read.
struct registry {
  std::mutex mu;
  std::vector<std::unique_ptr<QueryCounters>> blocks;
};

registry& reg() {
  static registry* r = new registry;  // outlives every thread that may still count at exit
  return *r;
}

QueryCounters* makeBlock() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.blocks.push_back(std::make_unique<QueryCounters>());
  return r.blocks.back().get();
}

}  // namespace

QueryCounters& ThreadCounters() {
  thread_local QueryCounters* mine = makeBlock();
  return *mine;
}

QueryCounters::Totals SumCounters() {
  QueryCounters::Totals t;
  auto& r = reg();
  std::lock_guard lk(r.mu);
  for (const auto& b : r.blocks) {
    t.queriesUDP += b->queriesUDP.Get();
    t.queriesTCP += b->queriesTCP.Get();
    t.answered += b->answered.Get();
    t.servfail += b->servfail.Get();
    t.noAnswer += b->noAnswer.Get();
    t.notAllowedUDP += b->notAllowedUDP.Get();
    t.notAllowedTCP += b->notAllowedTCP.Get();
    t.rateLimitedUDP += b->rateLimitedUDP.Get();
    t.rateLimitedTCP += b->rateLimitedTCP.Get();
  }
  return t;
}

}  // namespace tarnwick::core
