// The serving routine shared by the foreground and the service modes.
#pragma once

#include "app/options.h"
#include "app/reload.h"

namespace tarnwick::app {

// Opens the log file when one is set, logs the banner, builds the chain and the server, starts
// serving UDP and TCP on opt.ServerAddr and then blocks for good. Every failure is fatal. From
// then on SIGHUP reloads the configuration from reload (see app/reload.h).
// opt must live for the rest of the process.
[[noreturn]] void run(const Opt& opt, ReloadSource reload);

}  // namespace tarnwick::app
