/*
 * Turns the program into a systemd unit by writing a unit file and then driving systemctl as a
 * child process. The presence of the unit file on disk is the only record of being installed:
 * Install refuses when it exists, and the other control operations refuse when it does not. Their
 * systemctl calls go through one helper that hands an argument list to the host's runner and turns
 * a non-zero status into an error carrying the captured output. Run is the other side, used inside
 * the started process: it blocks the termination signals, starts the program, waits for a signal
 * and stops it.
 */
#include "app/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/log.h"

extern char** environ;

namespace tarnwick::app {

namespace {

// The error number is a parameter because posix_spawnp returns its error instead of setting errno,
// and because cleanup calls may overwrite errno first.
base::Error errnoError(std::string_view op, std::string_view what, int err) {
  return base::Error::FromCode(std::error_code(err, std::system_category()),
                               fmt::format("{} {}: {}", op, what, std::strerror(err)));
}

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The result is a view into the caller's text, so that text must outlive it. The casts matter
// because isspace is undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

}  // namespace

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail(base::Error::New("empty command"));
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on its
  // standard error does not carry the flag and stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Fail(errnoError("pipe", "for", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);

  // The caller may have SIGINT and SIGTERM blocked; the child must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, dflt;
  sigemptyset(&empty);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGINT);
  sigaddset(&dflt, SIGTERM);
  // A signal ignored in the parent would stay ignored across exec, which clearing the mask alone
  // does not change.
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These pointers borrow from argv, which outlives the spawn; the list must end in a null
  // pointer.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return base::Fail(errnoError("exec", argv[0], rc));
  }

  CommandResult res;
  char buf[4096];
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit. End
  // of file arrives only because the parent has closed its own write end.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.Output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(errnoError("wait", argv[0], errno));
  }
  if (WIFEXITED(status)) {
    res.Status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137, so death by a signal is never taken for success.
    res.Status = 128 + WTERMSIG(status);
  }
  return res;
}

// For example, the argument 50%"$A becomes "50%%\"$$A", and with isPath the dollar stays single.
// An empty argument still yields a pair of quotes, so it keeps its place on the line.
std::string QuoteExecArg(std::string_view arg, bool isPath) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  for (char ch : arg) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':  // specifier expansion
        out += "%%";
        break;
      case '$':  // environment variable expansion (the executable path is never expanded)
        out += isPath ? "$" : "$$";
        break;
      default:
        // Control characters are written in hex, a newline as \x0a, because a raw one would end
        // the ExecStart line.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The checks run before construction, so a Service always has a name, an absolute executable path
// and a callable runner.
base::Result<std::unique_ptr<Service>> Service::New(Program prog, ServiceConfig cfg, SystemdHost host) {
  if (cfg.Name.empty()) return base::Fail(base::Error::New("the service has no name"));
  if (host.Executable.empty()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Fail(base::Errorf("cannot find the executable: {}", ec.message()));
    host.Executable = exe.string();
  }
  if (host.Executable.front() != '/') {
    return base::Fail(base::Errorf("the executable path {} is not absolute", host.Executable));
  }
  if (!host.Runner) host.Runner = RunCommand;
  return std::unique_ptr<Service>(new Service(std::move(prog), std::move(cfg), std::move(host)));
}

std::string Service::UnitName() const { return cfg_.Name + ".service"; }

std::string Service::UnitPath() const { return (std::filesystem::path(host_.UnitDir) / UnitName()).string(); }

std::string Service::UnitFile() const {
  std::string exec = QuoteExecArg(host_.Executable, true);
  for (const auto& a : cfg_.Arguments) {
    exec += ' ';
    exec += QuoteExecArg(a);
  }
  // A line break in the description would let its remainder be read as another unit file line.
  std::string desc;
  for (char c : cfg_.Description) desc += (c == '\n' || c == '\r') ? ' ' : c;
  // $MAINPID is written without QuoteExecArg, so systemd expands it and a reload sends SIGHUP to
  // the main process.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      desc, exec);
}

base::Error Service::systemctl(std::vector<std::string> args) const {
  args.insert(args.begin(), "systemctl");
  auto res = host_.Runner(args);
  if (!res) return base::Wrapf(res.error(), "{}: ", joinArgs(args));
  if (res->Status != 0) {
    std::string_view out = trimSpace(res->Output);
    if (out.empty()) return base::Errorf("{}: exit status {}", joinArgs(args), res->Status);
    return base::Errorf("{}: exit status {}: {}", joinArgs(args), res->Status, out);
  }
  return {};
}

// A path that cannot be examined also counts as not installed, since exists then returns false.
base::Error Service::requireInstalled() const {
  std::error_code ec;
  if (!std::filesystem::exists(UnitPath(), ec)) {
    return base::Errorf("the service {} is not installed ({} not found)", cfg_.Name, UnitPath());
  }
  return {};
}

base::Error Service::Install() {
  const std::string path = UnitPath();
  // O_EXCL makes the existence check and the creation one step, so an existing unit is never
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return base::Errorf("the service {} is already installed ({} exists)", cfg_.Name, path);
    return errnoError("open", path, errno);
  }
  const std::string text = UnitFile();
  std::size_t done = 0;
  // write may accept only part of the text, so the loop continues from what is done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return errnoError("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return errnoError("close", path, err);
  }
  // A unit that systemd did not take is removed again, so that a later install or uninstall is
  // not stuck on a half-installed service.
  base::Error err = systemctl({"daemon-reload"});
  // Enabling runs only if the reload worked, and err keeps whichever failure came first.
  if (!err) err = systemctl({"enable", UnitName()});
  if (err) ::unlink(path.c_str());
  return err;
}

// The unit is disabled while its file still exists; if that fails the file stays and the call can
// be repeated. The last reload makes systemd notice the removal.
base::Error Service::Uninstall() {
  if (auto err = requireInstalled()) return err;
  if (auto err = systemctl({"disable", UnitName()})) return err;
  const std::string path = UnitPath();
  if (::unlink(path.c_str()) != 0) return errnoError("remove", path, errno);
  return systemctl({"daemon-reload"});
}

base::Error Service::Start() {
  if (auto err = requireInstalled()) return err;
  return systemctl({"start", UnitName()});
}

base::Error Service::Stop() {
  if (auto err = requireInstalled()) return err;
  return systemctl({"stop", UnitName()});
}

base::Error Service::Restart() {
  if (auto err = requireInstalled()) return err;
  return systemctl({"restart", UnitName()});
}

base::Error Service::Run() {
  // Blocking comes before Start so that threads it creates inherit the mask, and a signal arriving
  // during start-up stays pending until the wait below. If Start fails, Stop is not called.
  BlockTerminationSignals();
  if (prog_.Start) {
    if (auto err = prog_.Start()) return err;
  }
  int sig = WaitTerminationSignal();
  log::L().Debugf("service manager sent {}", SignalName(sig));
  if (prog_.Stop) return prog_.Stop();
  return {};
}

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait returns an error number rather than setting errno, and takes the signal without
  // running a handler.
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

}  // namespace tarnwick::app
