/*
 * Exercises a program's life as a systemd service without touching the machine's own units. The
 * fixture gives each Service a private unit directory and a fake command runner, so the tests can
 * compare the unit text on disk and the exact systemctl calls in order. Argument quoting is
 * checked by itself and, where systemd-analyze is present, against systemd's own parser.
 * RunCommand is tried with real shells, and Service::Run goes into child processes because it
 * waits on process-wide signals.
 */
#include "app/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file that cannot be opened reads as an empty string, so a missing unit shows up as a text
// mismatch in the caller.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Stands in for systemctl: records every command and answers with a set status.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  int status = 0;
  std::string output;
  CommandRunner Runner() {
    // The lambda holds a pointer to this Recorder, which must therefore outlive every Service
    // using it. Status and output are read at each call, so a test can change them after the
    // Service is made.
    return [this](const std::vector<std::string>& argv) -> base::Result<CommandResult> {
      calls.push_back(argv);
      return CommandResult{status, output};
    };
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() / ("tarnwick_svc_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The fixed default for exe keeps the ExecStart text independent of where the test binary lives.
  std::unique_ptr<Service> make(std::vector<std::string> args = {}, std::string exe = "/usr/bin/tarnwick") {
    auto s = Service::New(Program{}, ServiceConfig{"tarnwick", "tarnwick", "A DNS forwarder", std::move(args)},
                          SystemdHost{dir.string(), rec.Runner(), std::move(exe)});
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  std::filesystem::path dir;
  Recorder rec;
};

TEST_F(ServiceTest, InstallWritesUnitAndEnables) {
  auto svc = make({"--service", "install", "--upstream", "udp://1.2.3.4 x", "--dir", "/srv/my dir", "-S"});
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the install
  // succeeded.
  ASSERT_FALSE(svc->Install());
  EXPECT_EQ(readAll(dir / "tarnwick.service"),
            "[Unit]\n"
            "Description=A DNS forwarder\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/usr/bin/tarnwick\" \"--service\" \"install\" \"--upstream\" \"udp://1.2.3.4 x\" \"--dir\" "
            "\"/srv/my dir\" \"-S\"\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // ElementsAre also checks order: systemd has to reload its units before it is asked to enable
  // the new one.
  EXPECT_THAT(rec.calls, ElementsAre(ElementsAre("systemctl", "daemon-reload"),
                                     ElementsAre("systemctl", "enable", "tarnwick.service")));

  base::Error again = svc->Install();
  ASSERT_TRUE(again);
  EXPECT_THAT(again.Message(), HasSubstr("already installed"));
}

TEST_F(ServiceTest, ControlActionsNeedAnInstalledUnit) {
  auto svc = make();
  // Each action has to fail on the missing unit file before it runs a command, which the empty
  // call list below confirms.
  for (auto action : {&Service::Start, &Service::Stop, &Service::Restart, &Service::Uninstall}) {
    base::Error err = ((*svc).*action)();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("not installed"));
  }
  EXPECT_THAT(rec.calls, IsEmpty());

  ASSERT_FALSE(svc->Install());
  // Drops the daemon-reload and enable calls of the install, leaving only what the four actions
  // below run.
  rec.calls.clear();
  EXPECT_FALSE(svc->Start());
  EXPECT_FALSE(svc->Stop());
  EXPECT_FALSE(svc->Restart());
  EXPECT_FALSE(svc->Uninstall());
  // Four actions give five commands, because Uninstall disables the unit and then reloads systemd.
  EXPECT_THAT(rec.calls, ElementsAre(ElementsAre("systemctl", "start", "tarnwick.service"),
                                     ElementsAre("systemctl", "stop", "tarnwick.service"),
                                     ElementsAre("systemctl", "restart", "tarnwick.service"),
                                     ElementsAre("systemctl", "disable", "tarnwick.service"),
                                     ElementsAre("systemctl", "daemon-reload")));
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwick.service"));
}

TEST_F(ServiceTest, SystemctlFailureBecomesTheError) {
  auto svc = make();
  ASSERT_FALSE(svc->Install());
  // Set only after the install, which would itself fail if systemctl already returned 5.
  rec.status = 5;
  rec.output = "Failed to start tarnwick.service: Unit tarnwick.service not found.\n";
  base::Error err = svc->Start();
  ASSERT_TRUE(err);
  // The error joins the command line, the exit status and the command's output, without the
  // output's final newline.
  EXPECT_EQ(err.Message(),
            "systemctl start tarnwick.service: exit status 5: Failed to start tarnwick.service: Unit "
            "tarnwick.service not found.");
  // With no output the message ends at the status, with no dangling colon.
  rec.output.clear();
  EXPECT_EQ(svc->Stop().Message(), "systemctl stop tarnwick.service: exit status 5");

  // A runner that cannot run the command at all.
  auto broken = Service::New(Program{}, ServiceConfig{"tarnwick", "tarnwick", "d", {}},
                             SystemdHost{dir.string(),
                                         [](const std::vector<std::string>&) -> base::Result<CommandResult> {
                                           return base::Fail(base::Error::New("exec systemctl: not found"));
                                         },
                                         "/usr/bin/tarnwick"});
  // This Service shares the directory with svc, so the unit already there lets Restart get past
  // the installed check and reach the runner. The runner's own error then takes the place of an
  // exit status.
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)->Restart().Message(), "systemctl restart tarnwick.service: exec systemctl: not found");

  // An install that systemd refuses leaves no unit behind.
  ASSERT_TRUE(std::filesystem::remove(dir / "tarnwick.service"));
  // The status is still 5, so daemon-reload fails after the unit was written. The old unit had to
  // be removed first, or Install would have stopped at "already installed".
  rec.output = "System has not been booted with systemd as init system (PID 1). Can't operate.\n";
  EXPECT_EQ(svc->Install().Message(),
            "systemctl daemon-reload: exit status 5: System has not been booted with systemd as init system (PID 1). "
            "Can't operate.");
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwick.service"));
}

// Every argument is wrapped in double quotes, even an empty one, so a lone ";" is not taken as
// systemd's command separator. Quotes and backslashes are escaped, "%" and "$" are doubled against
// specifier and variable expansion, and control characters become hex escapes: a newline, byte 10,
// turns into \x0a.
TEST(QuoteExecArg, KeepsArgumentsIntact) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"with space", "\"with space\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"100%", "\"100%%\""},
      {"$HOME ${X}", "\"$$HOME $${X}\""},
      {"a;b", "\"a;b\""},
      {";", "\";\""},
      {"line\nbreak\t", "\"line\\x0abreak\\x09\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArg(c.in), c.want) << c.in;
  // With the second argument true, "$" stays single while "%" is still doubled.
  EXPECT_EQ(QuoteExecArg("/opt/$x/100%", true), "\"/opt/$x/100%%\"");
}

TEST_F(ServiceTest, SystemdAcceptsTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze not present";
  // ExecStart must name a real executable for the check to pass.
  auto svc =
      make({"--upstream", "udp://1.2.3.4 x", "q\"uote", "100%", "$HOME", ";", "back\\slash", "-S"}, "/usr/bin/true");
  ASSERT_FALSE(svc->Install());
  // popen captures standard output only, so the 2>&1 is needed to collect the diagnostics as well.
  std::string cmd = "/usr/bin/systemd-analyze verify --man=no " + (dir / "tarnwick.service").string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose returns a wait status, which has to be taken apart with WIFEXITED and WEXITSTATUS.
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // A complaint can come with exit status 0, so any mention of the unit in the output also fails
  // the test.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("tarnwick.service"))) << out;
}

TEST(RunCommand, StatusStderrAndCleanSignalMask) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 3);
  // Only standard error is kept; the "out" line does not appear.
  EXPECT_EQ(r->Output, "err\n");

  // The caller's blocked termination signals must not reach systemctl.
  sigset_t set, old;
  // SIGTERM is blocked in this thread because a child process inherits the signal mask unless it
  // is reset.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  // grep inherits the shell's mask and prints its own, on standard error since that is the stream
  // RunCommand returns. All zeros means that nothing is blocked.
  r = RunCommand({"sh", "-c", "grep SigBlk /proc/self/status >&2"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, "SigBlk:\t0000000000000000\n");

  // The shell kills itself with signal 9, reported the way shells do it: 128 + 9 = 137.
  r = RunCommand({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Status, 128 + 9);

  // A command that cannot be started is an error, not a status.
  r = RunCommand({"/nonexistent/systemctl"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("/nonexistent/systemctl"));
}

TEST(ServiceRun, StartWaitForSignalStop) {
  // EXPECT_EXIT runs this in a child process, so it must end in _Exit. The codes tell the outcomes
  // apart: 3 when New fails, 2 when Run fails, 0 for a full start and stop.
  auto runService = [] {
    auto svc = Service::New(Program{.Start =
                                        [] {
                                          // Written to stderr because that is the stream
                                          // EXPECT_EXIT matches, which also proves that Start ran
                                          // before Stop.
                                          std::fputs("started\n", stderr);
                                          // Blocked by Run before Start, so it waits for sigwait.
                                          ::kill(::getpid(), SIGTERM);
                                          return base::Error();
                                        },
                                    .Stop =
                                        [] {
                                          std::fputs("stopped\n", stderr);
                                          return base::Error();
                                        }},
                            ServiceConfig{"tarnwick", "tarnwick", "d", {}}, SystemdHost{"/nonexistent", nullptr, ""});
    if (!svc) std::_Exit(3);
    base::Error err = (*svc)->Run();
    std::_Exit(err ? 2 : 0);
  };
  EXPECT_EXIT(runService(), ::testing::ExitedWithCode(0), "started\nstopped\n");

  auto failing = [] {
    // Stop can be null here because Run returns the error from Start without calling it.
    auto svc = Service::New(Program{.Start = [] { return base::Error::New("cannot start"); }, .Stop = nullptr},
                            ServiceConfig{"tarnwick", "tarnwick", "d", {}}, SystemdHost{"/nonexistent", nullptr, ""});
    base::Error err = (*svc)->Run();
    std::fputs(err.Message().c_str(), stderr);
    std::_Exit(2);
  };
  EXPECT_EXIT(failing(), ::testing::ExitedWithCode(2), "cannot start");
}

TEST(ServiceNew, FindsOwnExecutableAndRejectsBadDefinitions) {
  // No host is passed, so New falls back to the running executable's absolute path and the system
  // unit directory.
  auto svc = Service::New(Program{}, ServiceConfig{"tarnwick", "", "", {}});
  ASSERT_TRUE(svc.has_value());
  EXPECT_THAT((*svc)->UnitFile(), HasSubstr("ExecStart=\"/"));
  EXPECT_EQ((*svc)->UnitPath(), "/etc/systemd/system/tarnwick.service");
  // A default config is refused, while the one above passes with just its first field set. A
  // relative executable path is refused too.
  EXPECT_FALSE(Service::New(Program{}, ServiceConfig{}).has_value());
  EXPECT_FALSE(Service::New(Program{}, ServiceConfig{"x", "", "", {}}, SystemdHost{"/tmp", nullptr, "rel/path"}));
}

}  // namespace
}  // namespace tarnwick::app
