// The cache key of a typical query.
#include <benchmark/benchmark.h>

#include "util/util.h"

namespace {

using namespace tarnwick;

void BM_GetMsgKey(benchmark::State& state) {
  dns::Msg q = dns::Msg::NewQuery(*dns::Name::FromText("www.example.test."), dns::TypeA, 4660);
  q.Extra().push_back(dns::NewOPT(1232));
  for (auto _ : state) {
    auto k = util::GetMsgKey(q, 0);
    // Makes k count as used; otherwise the compiler could drop the key computation as dead code
    // and the loop would time nothing.
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_GetMsgKey);

}  // namespace
