// What the process does once its options are settled: serve in the foreground until SIGINT or
// SIGTERM, run under the service manager, or perform one service action; and the signals that do
// not end a serving process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/service.h"

namespace tarnwick::app {

// The serving routine; it never returns (every failure inside it ends the process).
using RunFunc = std::function<void()>;

// The argument list stored in the installed unit: args (the command line after the program name)
// unchanged, then "--dir" and the current directory when opt.WorkingDir is empty, then "-S".
// An unreadable current directory is fatal.
std::vector<std::string> InstallArguments(const std::vector<std::string>& args, const Opt& opt);

// Sets up the signals that must not end a serving process: SIGPIPE is ignored for good (a write to
// a closed pipe or socket then fails with EPIPE where it happens), and SIGHUP, SIGUSR1 and SIGUSR2
// are blocked in the calling thread, and so in every thread it starts later, until the serving
// process's signal thread takes them. Call it before any thread starts; calling it again is
// harmless.
void PrepareSignals();

// What SIGHUP does: reopens the log file when one is set (so that a rotation that moves the file
// away and sends SIGHUP gets the next lines in a new file at the configured path), and says so in
// one info line. A failed reopen is logged and the old file kept. Then it calls the reload hook,
// when one is set.
void OnHangup();

// The hook OnHangup calls after the log file: the serving routine's request for a reload. It
// must return at once (the reload runs elsewhere). Null removes it.
void SetReloadHook(std::function<void()> hook);

// Never returns: exits 0 on a termination signal in the foreground, when the service run ends or
// after a successful service action; any failure is fatal (status 1). While serving, SIGHUP calls
// OnHangup, and SIGUSR1 and SIGUSR2 are logged and otherwise ignored.
[[noreturn]] void Dispatch(const Opt& opt, const std::vector<std::string>& args, RunFunc run, SystemdHost host = {});

}  // namespace tarnwick::app
