// The system-service layer: a systemd unit for this program, installed, removed and controlled
// through systemctl, and the run loop used when systemd starts the program.
//
// The unit directory, the command runner and the executable path are constructor parameters so
// that the layer can be driven without a running systemd (tests hand in a temporary directory and
// a recording runner).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::app {

struct ServiceConfig {
  std::string Name;         // unit name without ".service"
  std::string DisplayName;  // systemd has no separate display name; kept for the definition's sake
  std::string Description;
  std::vector<std::string> Arguments;  // arguments of ExecStart after the executable
};

// Hooks called while running under the service manager.
struct Program {
  std::function<base::Error()> Start;  // begin serving; must return promptly
  std::function<base::Error()> Stop;
};

struct CommandResult {
  int Status = 0;      // exit status; 128 + signal number when killed by a signal
  std::string Output;  // what the command wrote to standard error
};

// Runs argv (argv[0] looked up on PATH) to completion.
using CommandRunner = std::function<base::Result<CommandResult>(const std::vector<std::string>& argv)>;

// The real runner: spawns the command with default signal handling and an empty signal mask.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

struct SystemdHost {
  std::string UnitDir = "/etc/systemd/system";
  CommandRunner Runner = RunCommand;
  std::string Executable;  // empty: the running program's own executable
};

class Service {
 public:
  // Fails when the executable's absolute path cannot be found or the definition has no name.
  static base::Result<std::unique_ptr<Service>> New(Program prog, ServiceConfig cfg, SystemdHost host = {});

  // Calls Start, blocks until SIGTERM or SIGINT arrives, calls Stop and returns.
  base::Error Run();

  base::Error Install();
  base::Error Uninstall();
  base::Error Start();
  base::Error Stop();
  base::Error Restart();

  std::string UnitName() const;  // "tarnwick.service"
  std::string UnitPath() const;
  std::string UnitFile() const;  // the unit file's text

 private:
  Service(Program prog, ServiceConfig cfg, SystemdHost host) noexcept
      : prog_(std::move(prog)), cfg_(std::move(cfg)), host_(std::move(host)) {}
  base::Error systemctl(std::vector<std::string> args) const;
  base::Error requireInstalled() const;

  Program prog_;
  ServiceConfig cfg_;
  SystemdHost host_;
};

// One argument of an ExecStart= line, quoted so that systemd passes it through unchanged.
std::string QuoteExecArg(std::string_view arg, bool isPath = false);

// Blocks SIGINT and SIGTERM in the calling thread (threads started later inherit the mask), so
// that WaitTerminationSignal receives them instead of the default action.
void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM (blocked beforehand) and returns its number.
int WaitTerminationSignal();
// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string_view SignalName(int sig);

}  // namespace tarnwick::app
