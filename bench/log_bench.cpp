// The cost of one log line on the thread that logs it, in bursts of 100,000 lines, to /dev/null,
// to a pipe that a thread drains and to a regular file. Each burst ends with a Sync, so lines still
// queued for a writer are part of the figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/log.h"

namespace {

using namespace tarnwick;

constexpr int kBurst = 100000;

struct Query {
  std::string String() const { return "www.example.test. IN A 4660 1735689600 127.0.0.1:53000"; }
};

void burst(benchmark::State& state, int fd) {
  log::StdoutSink().Replace(log::NewFdWriteSyncer(fd));
  log::SetLevel(log::Level::Debug);
  Query q;
  const std::uint64_t lost = log::LostLines();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      log::L().Debug("query answered", {log::Stringer("query", q), log::Int("n", i), log::String("tag", "forward")});
    }
    (void)log::StdoutSink().Sync();
  }
  log::StdoutSink().Replace(log::NewFdWriteSyncer(STDOUT_FILENO));
  log::SetLevel(log::Level::Info);
  state.counters["lost"] = static_cast<double>(log::LostLines() - lost);
  // Seconds per line, shown with an SI prefix (such as 180n).
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBurst,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LogBurstDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  burst(state, fd);
  ::close(fd);
}
BENCHMARK(BM_LogBurstDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogBurstPipe(benchmark::State& state) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  std::thread reader([fd = p[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  burst(state, p[1]);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
}
BENCHMARK(BM_LogBurstPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogBurstFile(benchmark::State& state) {
  char path[] = "/tmp/tarnwick-log-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  burst(state, fd);
  ::close(fd);
  std::remove(path);
}
BENCHMARK(BM_LogBurstFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
