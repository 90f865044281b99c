#include "app/run.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/lifecycle.h"
#include "app/reload.h"
#include "app/serve.h"
#include "log/log.h"
#include "server/server.h"
#include "upstream/sharded.h"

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

void run(const Opt& opt, ReloadSource reload) {
  if (!opt.LogFile.empty()) {
    if (auto err = log::RedirectToFile(opt.LogFile)) log::L().Fatalf("cannot open log file: {}", err);
  }
  log::L().Infof("tarnwick ver: {}", TARNWICK_VERSION);
  log::L().Infof("arch: {}, os: {}, {}", kArch, "linux", kToolchain);
  server::RaiseOpenFileLimit(log::L());

  // One io_context per serving thread, by default as many as the cores this process may run on. A
  // query stays on the thread that received it (its own UDP socket and upstream connections), so it
  // costs no wake-up of another thread; this thread serves the first context.
  const unsigned n = opt.Threads > 0 ? static_cast<unsigned>(opt.Threads) : usableCores();
  log::L().Infof("serving threads: {}", n);
  static std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  std::vector<boost::asio::io_context*> ptrs;
  for (unsigned i = 0; i < n; ++i) {
    ios.push_back(std::make_unique<boost::asio::io_context>(1));
    ptrs.push_back(ios.back().get());
  }
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  for (auto* c : ptrs) guards.push_back(boost::asio::make_work_guard(*c));
  // Made before the chain, so every pin of every chain hands its chain to the reload thread.
  // It lives for the rest of the process, as the serving threads do.
  static std::unique_ptr<Reloader> reloader;
  reloader = std::make_unique<Reloader>(std::move(reload), opt, Serving{});
  reloader->Adopt(startServing(opt, ptrs, reloader->Release()));
  reloader->Start();
  SetReloadHook([r = reloader.get()] { r->Request(); });
  for (unsigned i = 1; i < n; ++i) {
    std::thread([i, c = ptrs[i]] {
      net::SetThreadShard(i);
      for (;;) c->run();
    }).detach();
  }
  net::SetThreadShard(0);
  for (;;) ptrs[0]->run();
}

}  // namespace tarnwick::app
