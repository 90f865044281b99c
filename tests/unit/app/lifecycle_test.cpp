/*
 * Checks how the process serves, ends on signals and manages its systemd unit. InstallArguments is
 * tested directly, while Dispatch runs in exit tests, where a child process does the work and the
 * parent sees only its exit status and stderr. Whatever else must outlive the child goes to files:
 * the unit file and the list of commands given to the fake host. Serving callbacks sleep forever
 * after raising a signal, so that the exit can come only from the signal handling.
 */
#include "app/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace tarnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(InstallArguments, AddsDirOnlyWhenNoneWasGiven) {
  Opt opt;
  std::vector<std::string> args = {"--service", "install", "-s", "127.0.0.1:53", "--upstream", "a b"};
  // A systemd system service starts in the root directory by default, so the current directory is
  // stored to keep relative paths working. The argument "a b" stays one element, and -S marks the
  // stored command line as a service run.
  EXPECT_THAT(InstallArguments(args, opt), ElementsAre("--service", "install", "-s", "127.0.0.1:53", "--upstream",
                                                       "a b", "--dir", std::filesystem::current_path().string(), "-S"));
  // The option and the argument list both carry the directory, as after parsing, so only -S is
  // appended.
  opt.WorkingDir = "/srv/x";
  args.push_back("--dir");
  args.push_back("/srv/x");
  EXPECT_THAT(InstallArguments(args, opt),
              ElementsAre("--service", "install", "-s", "127.0.0.1:53", "--upstream", "a b", "--dir", "/srv/x", "-S"));
}

// Dispatch never returns, so every case runs in a child process; info lines are sent to stderr
// there so that the exit expectation can see them.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and other tests out of this directory.
    dir = std::filesystem::temp_directory_path() / ("tarnwick_dispatch_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  // Runs in the parent after its checks, so the files written by a child are still there to be
  // read.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Records each command as one line of a file, because the child's memory is gone afterwards.
  SystemdHost host(int status = 0) const {
    // The path is captured by value, so the runner does not depend on the fixture.
    std::string calls = (dir / "calls").string();
    return SystemdHost{dir.string(),
                       [calls, status](const std::vector<std::string>& argv) -> base::Result<CommandResult> {
                         // The file is opened anew for each command, so append mode is needed to
                         // keep the earlier lines. Every argument is followed by a blank, which is
                         // why expected lines end in one.
                         std::ofstream f(calls, std::ios::app);
                         for (const auto& a : argv) f << a << ' ';
                         f << '\n';
                         // A non-zero status is still a successful Result: the command ran and
                         // reported failure, and its output goes into the error text.
                         return CommandResult{status, status ? "Unit tarnwick.service not found." : ""};
                       },
                       "/usr/bin/tarnwick"};
  }
  // Gives an empty string when no command ran, because the file then does not exist.
  std::string calls() const {
    std::ifstream f(dir / "calls");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Call this inside the exit test's statement: it then changes the child's log only, and the
  // parent can match just what arrives on stderr.
  static void infoToStderr() { log::StdoutSink().Replace(log::NewFdWriteSyncer(STDERR_FILENO)); }

  std::filesystem::path dir;
};

TEST_F(DispatchTest, ForegroundExitsZeroOnSignal) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGTERM, "\tterminated, exiting\n"}, {SIGINT, "\tinterrupt, exiting\n"}};
  for (const auto& c : cases) {
    int sig = c.sig;
    EXPECT_EXIT(
        {
          infoToStderr();
          Dispatch(Opt{}, {}, [sig] {
            ::kill(::getpid(), sig);
            // Never returns, so status 0 proves that the signal ended the process.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          });
        },
        ::testing::ExitedWithCode(0), c.line);
  }
}

// Keeps the lines logged in the child, so that it can wait for the signal thread's line.
class LinesSink : public log::WriteSyncer {
 public:
  base::Result<std::size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    text_.append(b);
    return b.size();
  }
  base::Error Sync() override { return {}; }
  // Returns a copy made under the lock, because another thread may append while the caller
  // searches or prints.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Whether text shows up within a few seconds.
  bool WaitFor(std::string_view text) {
    // At most 500 rounds of 10 ms, about 5 seconds; polling is needed because the line may be
    // logged after kill has returned.
    for (int i = 0; i < 500; ++i) {
      if (Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// In the foreground and under the service manager alike, SIGHUP, SIGUSR1, SIGUSR2 and SIGPIPE
// leave the process running; SIGTERM still ends it with status 0 (logged in the foreground only).
TEST_F(DispatchTest, SignalsThatDoNotEndServing) {
  for (bool service : {false, true}) {
    Opt opt;
    opt.RunAsService = service;
    EXPECT_EXIT(
        {
          auto lines = std::make_shared<LinesSink>();
          log::StdoutSink().Replace(lines);
          Dispatch(
              opt, {},
              [lines] {
                // SIGPIPE has no line to wait for; surviving it is the check. The SIGHUP text
                // stops before the closing brace, so further fields may follow.
                struct Case {
                  int sig;
                  const char* line;
                } cases[] = {{SIGUSR1, "\tignoring signal\t{\"signal\": \"SIGUSR1\"}\n"},
                             {SIGPIPE, nullptr},
                             {SIGUSR2, "\tignoring signal\t{\"signal\": \"SIGUSR2\"}\n"},
                             {SIGHUP, "{\"signal\": \"SIGHUP\""}};
                for (const auto& c : cases) {
                  ::kill(::getpid(), c.sig);
                  // The child cannot fail the test directly. Its "missing:" line starts with m,
                  // which the expected pattern forbids at the start of a line, so the parent sees
                  // a mismatch.
                  if (c.line && !lines->WaitFor(c.line)) std::fprintf(stderr, "missing: %s\n", c.line);
                }
                std::fputs(lines->Text().c_str(), stderr);
                std::fputs("still serving\n", stderr);
                // From here on log lines must bypass the collecting sink, or the parent would not
                // see the exit line.
                infoToStderr();
                ::kill(::getpid(), SIGTERM);
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
              },
              host());
        },
        ::testing::ExitedWithCode(0),
        service ? "^([^m][^\n]*\n)*still serving\n$" : "^([^m][^\n]*\n)*still serving\n[^\n]*\tterminated, exiting\n$");
  }
}

TEST_F(DispatchTest, InstallStoresArgumentsAndLogsDone) {
  Opt opt;
  opt.Service = "install";
  std::vector<std::string> args = {"--service", "install", "--upstream", "udp://1.2.3.4"};
  EXPECT_EXIT(
      {
        infoToStderr();
        Dispatch(
            opt, args, [] {}, host());
      },
      ::testing::ExitedWithCode(0), "\tinstall: done\n");
  // Read by the parent: the child has exited, but the unit file remains. Each argument is quoted
  // separately in ExecStart.
  std::ifstream f(dir / "tarnwick.service");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_THAT(ss.str(), HasSubstr("ExecStart=\"/usr/bin/tarnwick\" \"--service\" \"install\" \"--upstream\" "
                                  "\"udp://1.2.3.4\" \"--dir\" \"" +
                                  std::filesystem::current_path().string() + "\" \"-S\"\n"));
  // The reload comes first so that systemd knows the new unit when it is enabled. Installing does
  // not start the service.
  EXPECT_EQ(calls(), "systemctl daemon-reload \nsystemctl enable tarnwick.service \n");
}

TEST_F(DispatchTest, RunAsServiceIgnoresTheAction) {
  // InstallArguments keeps "--service install" in the stored command line, so a started service
  // sees that action again. RunAsService must win, or the service would install itself instead of
  // serving.
  Opt opt;
  opt.Service = "install";
  opt.RunAsService = true;
  EXPECT_EXIT(
      {
        infoToStderr();
        Dispatch(
            opt, {"--service", "install", "-S"},
            [] {
              std::fputs("serving\n", stderr);
              ::kill(::getpid(), SIGTERM);
              for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            },
            host());
      },
      ::testing::ExitedWithCode(0), "serving\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwick.service"));
  EXPECT_EQ(calls(), "");
}

TEST_F(DispatchTest, FailedActionsAreFatal) {
  // No redirection is needed here, since fatal lines reach stderr by themselves. With no unit file
  // in the directory, start is refused as not installed.
  Opt opt;
  opt.Service = "start";
  EXPECT_EXIT(Dispatch(
                  opt, {}, [] {}, host()),
              ::testing::ExitedWithCode(1), "\tfatal\t[^\t]*\tstart: the service tarnwick is not installed");

  // A unit file with just a section header is enough to count as installed, so stop gets as far as
  // systemctl, which fails with status 5.
  std::ofstream(dir / "tarnwick.service") << "[Unit]\n";
  opt.Service = "stop";
  EXPECT_EXIT(Dispatch(
                  opt, {}, [] {}, host(5)),
              ::testing::ExitedWithCode(1),
              "\tstop: systemctl stop tarnwick.service: exit status 5: Unit tarnwick.service not found.\n");

  // The command line parser refuses this value as well; setting the field directly reaches
  // Dispatch's own check.
  opt.Service = "reload";
  EXPECT_EXIT(Dispatch(
                  opt, {}, [] {}, host()),
              ::testing::ExitedWithCode(1), "\tunknown service action \\[reload\\]\n");

  opt.Service = "install";
  SystemdHost bad = host();
  // The path ends up in ExecStart, so a relative one is refused at set-up.
  bad.Executable = "not/absolute";
  EXPECT_EXIT(Dispatch(
                  opt, {}, [] {}, bad),
              ::testing::ExitedWithCode(1), "\tfailed to init service: ");
}

}  // namespace
}  // namespace tarnwick::app
