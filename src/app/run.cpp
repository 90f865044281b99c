#include "app/run.h"

#include <chrono>
#include <thread>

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

}  // namespace

void run(const Opt& opt) {
  if (!opt.LogFile.empty()) {
    if (auto err = log::RedirectToFile(opt.LogFile)) log::L().Fatalf("cannot open log file: {}", err);
  }
  log::L().Infof("tarnwick ver: {}", TARNWICK_VERSION);
  log::L().Infof("arch: {}, os: {}, {}", kArch, "linux", kToolchain);

  // ---- TO BE ADDED HERE: build the chain, make the request handler and the server, open the
  // UDP socket and the TCP listener on opt.ServerAddr, start both serving tasks and log
  // "server started". Until then the routine only waits, as it will once serving has started.

  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tarnwick::app
