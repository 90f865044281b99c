// What the process does once its options are settled: serve in the foreground until SIGINT or
// SIGTERM, run under the service manager, or perform one service action.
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

// Never returns: exits 0 on a termination signal in the foreground, when the service run ends or
// after a successful service action; any failure is fatal (status 1).
[[noreturn]] void Dispatch(const Opt& opt, const std::vector<std::string>& args, RunFunc run, SystemdHost host = {});

}  // namespace tarnwick::app
