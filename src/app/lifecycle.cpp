#include "app/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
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
// must not see globals torn down under them. Queued log lines and stdio are flushed first.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  log::Flush();
  exitProcess(status);
}

void startRun(const RunFunc& run) { std::thread(run).detach(); }

sigset_t housekeepingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// Takes SIGHUP, SIGUSR1 and SIGUSR2 with sigwait, so their work runs as ordinary code on this
// thread (it may log, allocate and take locks), never inside a signal handler.
[[noreturn]] void watchSignals() {
  const sigset_t set = housekeepingSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    switch (sig) {
      case SIGHUP:
        OnHangup();
        break;
      case SIGUSR1:
      case SIGUSR2:
        log::L().Info("ignoring signal", {log::String("signal", sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2")});
        break;
      default:
        break;
    }
  }
}

// Started with every signal blocked, so that it takes only what it waits for: a termination signal
// must reach the thread that waits for it, whichever started first.
void startSignalThread() {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread(watchSignals).detach();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void PrepareSignals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
  const sigset_t set = housekeepingSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

std::mutex reloadHookMutex;
std::function<void()> reloadHook;

}  // namespace

void SetReloadHook(std::function<void()> hook) {
  std::lock_guard lk(reloadHookMutex);
  reloadHook = std::move(hook);
}

void OnHangup() {
  auto path = log::ReopenFile();
  if (!path) {
    log::L().Error("cannot reopen the log file", {log::String("signal", "SIGHUP"), log::Err(path.error())});
  } else if (path->empty()) {
    log::L().Info("no log file to reopen", {log::String("signal", "SIGHUP")});
  } else {
    log::L().Info("reopened the log file", {log::String("signal", "SIGHUP"), log::String("file", *path)});
  }
  std::function<void()> hook;
  {
    std::lock_guard lk(reloadHookMutex);
    hook = reloadHook;
  }
  if (hook) hook();
}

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
  const bool serving = opt.RunAsService || opt.Service.empty();
  if (serving) {
    PrepareSignals();
    startSignalThread();
  }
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
            return base::Error();
          },
      .Stop = [] { return base::Error(); },
  };
  auto svc = Service::New(std::move(prog), std::move(cfg), std::move(host));
  if (!svc) log::L().Fatalf("failed to init service: {}", svc.error());

  if (opt.RunAsService) {
    if (auto err = (*svc)->Run()) log::L().Fatalf("service failed: {}", err);
    exitNow(0);
  }

  base::Error err;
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
