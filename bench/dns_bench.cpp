// Unpack and pack of a typical response: one question, three A answers and an OPT record.
// A counting global operator new reports heap allocations per iteration ("allocs").
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "alloc_count.h"
#include "dns/msg.h"

namespace {

using namespace tarnwick::dns;

Msg typicalResponse() {
  Name qname = *Name::FromText("www.example.test.");
  Msg m = Msg::NewQuery(qname, TypeA, 0x1234);
  m.hdr.response = true;
  m.hdr.recursion_available = true;
  for (std::uint8_t i = 1; i <= 3; ++i) m.Answer().push_back(NewA(qname, 300, {192, 0, 2, i}));
  m.Extra().push_back(NewOPT(1232));
  m.compress = true;
  return m;
}

std::vector<std::uint8_t> typicalWire() { return *typicalResponse().Pack(); }

// Call it after the timing loop: kAvgIterations divides the difference by the iterations run, so
// 500 allocations over 100 iterations show as 5.
void reportAllocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Unpack(benchmark::State& state) {
  auto wire = typicalWire();
  // Read after the wire is built, so that setup is not counted.
  std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto m = Msg::Unpack(wire);
    benchmark::DoNotOptimize(m);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_Unpack);

void BM_Pack(benchmark::State& state) {
  Msg m = typicalResponse();
  // Overrides the true set by typicalResponse: Arg(1) packs with compression, Arg(0) without.
  m.compress = state.range(0) != 0;
  std::array<std::uint8_t, 4096> buf;
  std::vector<std::uint8_t> spill;
  std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto r = m.PackTo(buf, spill);
    benchmark::DoNotOptimize(r);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_Pack)->ArgName("compress")->Arg(1)->Arg(0);

void BM_UnpackPack(benchmark::State& state) {
  auto wire = typicalWire();
  std::array<std::uint8_t, 4096> buf;
  std::vector<std::uint8_t> spill;
  std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    auto m = Msg::Unpack(wire);
    // Compression is a choice of the packer that the DNS wire format does not carry, so it is set
    // on each unpacked message.
    m->compress = true;
    auto r = m->PackTo(buf, spill);
    benchmark::DoNotOptimize(r);
  }
  reportAllocs(state, before);
}
BENCHMARK(BM_UnpackPack);

void BM_TruncateLarge(benchmark::State& state) {
  Msg big = typicalResponse();
  // Makes 63 answers; at 16 bytes or more each they need at least 1008 bytes, so 512 cannot hold
  // them.
  for (std::uint8_t i = 0; i < 60; ++i) big.Answer().push_back(NewA(big.question[0].name, 300, {198, 51, 100, i}));
  for (auto _ : state) {
    // Truncate changes the message, so each iteration needs a fresh copy, and the time includes
    // that copy.
    Msg m = big;
    m.Truncate(512);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_TruncateLarge);

}  // namespace
