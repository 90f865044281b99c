#include "app/run.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "app/serve.h"
#include "log/log.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "unknown"
#endif

namespace tarnwick::app {

namespace {

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

// "g++ 12.2.0" or "clang++ 16.0.6".
constexpr const char* kToolchain =
#if defined(__clang__)
    "clang++ " __clang_version__;
#elif defined(__GNUC__)
    "g++ " __VERSION__;
#else
    "unknown";
#endif

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void run(const Opt& opt) {
  if (!opt.LogFile.empty()) {
    if (auto err = log::RedirectToFile(opt.LogFile)) log::L().Fatalf("cannot open log file: {}", err);
  }
  log::L().Infof("tarnwick ver: {}", TARNWICK_VERSION);
  log::L().Infof("arch: {}, os: {}, {}", kArch, "linux", kToolchain);

  // One io_context for every task, run by one thread per core; this thread is one of them.
  static boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  startServing(opt, io);
  // As many threads as the cores this process may run on: more only adds futex traffic.
  const unsigned n = usableCores();
  for (unsigned i = 1; i < n; ++i) std::thread([] { io.run(); }).detach();
  for (;;) io.run();
}

}  // namespace tarnwick::app
