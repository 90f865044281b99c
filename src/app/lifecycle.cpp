#include "app/lifecycle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "log/log.h"

#ifdef TARNWICK_PGO_GENERATE
extern "C" void __gcov_dump(void);
#endif

namespace tarnwick::app {

namespace {

#ifdef TARNWICK_PGO_GENERATE
// An instrumented build writes its training counts first: _Exit skips their own exit hook.
[[noreturn]] void exitProcess(int status) {
  __gcov_dump();
  std::_Exit(status);
}
#else
// The same call shape in every build, so exitNow matches its training counts.
[[noreturn]] void exitProcess(int status) { std::_Exit(status); }
#endif

// Ends the process without running static destructors: serving threads are still running and
// must not see globals torn down under them. Log lines are written unbuffered; stdio is flushed.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  exitProcess(status);
}

void startRun(const RunFunc& run) { std::thread(run).detach(); }

}  // namespace

std::vector<std::string> InstallArguments(const std::vector<std::string>& args, const Opt& opt) {
  std::vector<std::string> out = args;
  if (opt.WorkingDir.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) log::L().Fatalf("failed to get current woriking dir: {}", ec.message());
    out.push_back("--dir");
    out.push_back(cwd.string());
  }
  out.push_back("-S");
  return out;
}

void Dispatch(const Opt& opt, const std::vector<std::string>& args, RunFunc run, SystemdHost host) {
  if (opt.Service.empty() && !opt.RunAsService) {
    // Blocked before the serving thread starts, so every thread inherits the mask and the
    // signals reach only the wait below.
    BlockTerminationSignals();
    startRun(run);
    int sig = WaitTerminationSignal();
    log::L().Infof("{}, exiting", SignalName(sig));
    exitNow(0);
  }

  ServiceConfig cfg{.Name = "tarnwick", .DisplayName = "tarnwick", .Description = "A DNS forwarder", .Arguments = {}};
  if (!opt.RunAsService && opt.Service == "install") cfg.Arguments = InstallArguments(args, opt);
  Program prog{
      .Start =
          [run] {
            startRun(run);
            return core::Error();
          },
      .Stop = [] { return core::Error(); },
  };
  auto svc = Service::New(std::move(prog), std::move(cfg), std::move(host));
  if (!svc) log::L().Fatalf("failed to init service: {}", svc.error());

  if (opt.RunAsService) {
    if (auto err = (*svc)->Run()) log::L().Fatalf("service failed: {}", err);
    exitNow(0);
  }

  core::Error err;
  if (opt.Service == "install") {
    err = (*svc)->Install();
  } else if (opt.Service == "uninstall") {
    err = (*svc)->Uninstall();
  } else if (opt.Service == "start") {
    err = (*svc)->Start();
  } else if (opt.Service == "stop") {
    err = (*svc)->Stop();
  } else if (opt.Service == "restart") {
    err = (*svc)->Restart();
  } else {
    log::L().Fatalf("unknown service action [{}]", opt.Service);
  }
  if (err) log::L().Fatalf("{}: {}", opt.Service, err);
  log::L().Infof("{}: done", opt.Service);
  exitNow(0);
}

}  // namespace tarnwick::app
