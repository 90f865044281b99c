#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A sink target that keeps what it was given.
class MemSink : public WriteSyncer {
 public:
  base::Result<std::size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu);
    text.append(b);
    ++writes;
    return b.size();
  }
  base::Error Sync() override {
    ++syncs;
    return {};
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
  int writes = 0;
  std::atomic<int> syncs{0};
};

// Points both process sinks at memory for one test and puts the real outputs back afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StdoutSink().Replace(out);
    StderrSink().Replace(err);
    SetLevel(Level::Info);
  }
  void TearDown() override {
    StdoutSink().Replace(NewFdWriteSyncer(STDOUT_FILENO));
    StderrSink().Replace(NewFdWriteSyncer(STDERR_FILENO));
    SetLevel(Level::Info);
  }
  // Ownership is shared with the sinks, so a test can still read the text after a sink has moved
  // on to another target.
  std::shared_ptr<MemSink> out = std::make_shared<MemSink>();
  std::shared_ptr<MemSink> err = std::make_shared<MemSink>();
};

// Counts how often it is rendered.
struct Counted {
  mutable int calls = 0;
  std::string String() const {
    ++calls;
    return "q \"1\"";
  }
};

// A match is 28 characters wide: 23 up to the milliseconds, then a five-character offset. Seconds
// may start with 6, which admits a leap second.
const char* kTime = R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}[+-][0-9]{4})";

TEST_F(LogTest, LineLayoutWithoutAndWithFields) {
  L().Info("plain message");
  int line = __LINE__ - 1;
  std::string want =
      std::string("^") + kTime + "\tinfo\tlog/log_test.cpp:" + std::to_string(line) + "\tplain message\n$";
  EXPECT_TRUE(std::regex_search(out->Text(), std::regex(want))) << out->Text();

  out->text.clear();
  out->writes = 0;
  base::Error e = base::Error::New("boom");
  Counted q;
  const std::uint8_t raw[] = {0xde, 0xad, 0xbe, 0xef};
  auto here = std::source_location::current();
  NewPluginLogger("cache").Named("inner").Warn(
      "with fields",
      {Stringer("query", q), Err(e), Int("n", -3), Uint("u", 18446744073709551615ULL), Bool("ok", true),
       Err(base::Error()), Duration("d", std::chrono::milliseconds(1500)), Bytes("b", raw)},
      here);
  line = static_cast<int>(here.line());
  std::string text = out->Text();
  auto tab = text.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_EQ(text.substr(tab), "\twarn\tcache.inner\tlog/log_test.cpp:" + std::to_string(line) +
                                  "\twith fields\t{\"query\": \"q \\\"1\\\"\", \"error\": \"boom\", \"n\": -3, "
                                  "\"u\": 18446744073709551615, \"ok\": true, \"d\": \"1.5s\", \"b\": \"3q2+7w==\"}\n");
  EXPECT_EQ(out->writes, 1);  // one entry, one write
  EXPECT_EQ(err->Text(), "");
}

TEST_F(LogTest, LevelsChooseSinkAndFilter) {
  Counted q;
  L().Debug("dropped", {Stringer("query", q)});
  L().Debugf("dropped {}", 1);
  // Stringer puts off String() until the level check has passed, so a dropped entry never renders
  // its fields.
  EXPECT_EQ(q.calls, 0);
  EXPECT_EQ(out->Text(), "");

  L().Infof("info {} {}", 1, "x");
  L().Warn("warn");
  L().Error("error");
  L().Named("server").Errorf("errorf {}", 2);
  // MatchesRegex has to cover the whole text, so these two patterns also show that info and warn
  // stay out of err and that errors stay out of out.
  EXPECT_THAT(out->Text(), MatchesRegex("[^\n]*\tinfo\t[^\n]*\tinfo 1 x\n[^\n]*\twarn\t[^\n]*\twarn\n"));
  EXPECT_THAT(err->Text(), MatchesRegex("[^\n]*\terror\t[^\n]*\terror\n[^\n]*\terror\tserver\t[^\n]*\terrorf 2\n"));

  // A level change reaches loggers handed out before it.
  Logger child = L().Named("early");
  SetLevel(Level::Debug);
  EXPECT_EQ(GetLevel(), Level::Debug);
  child.Debug("now shown", {Stringer("query", q)});
  EXPECT_EQ(q.calls, 1);
  EXPECT_THAT(out->Text(), HasSubstr("\tdebug\tearly\t"));
  SetLevel(Level::Error);
  L().Warn("filtered");
  EXPECT_THAT(out->Text(), ::testing::Not(HasSubstr("filtered")));
}

TEST_F(LogTest, DiscardLoggerWritesNothing) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::Error));
  none.Error("x");
  // A child made by Named inherits the discarding state of its parent.
  none.Named("y").Error("x");
  EXPECT_EQ(err->Text(), "");
}

TEST_F(LogTest, JSONEscaping) {
  // The value is nine bytes. Control characters are escaped, so they cannot break the
  // tab-separated one-line layout; the lone 0xff is not valid UTF-8 and becomes U+FFFD, while the
  // pair c3 a9 is kept as one character.
  L().Info("m", {String("k\"", std::string_view("a\\b\n\t\x01\xff\xc3\xa9", 9))});
  EXPECT_THAT(out->Text(), HasSubstr("\t{\"k\\\"\": \"a\\\\b\\n\\t\\u0001\ufffd\u00e9\"}\n"));
}

TEST(Duration, GoShortForm) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},
      {999ns, "999ns"},   {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},   {1500us, "1.5ms"},
      {1s, "1s"},         {1500ms, "1.5s"},
      {60s, "1m0s"},      {90s, "1m30s"},
      {3600s, "1h0m0s"},  {hours(2) + minutes(3) + nanoseconds(4000000001), "2h3m4.000000001s"},
      {-1500ms, "-1.5s"}, {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    std::string s = "d=";  // appended to what is there
    AppendDuration(s, c.d);
    EXPECT_EQ(s, "d=" + std::string(c.want)) << c.d.count();
  }
}

TEST(Time, LocalOffsetAndMilliseconds) {
  const char* old = std::getenv("TZ");
  // The text is copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  // POSIX zone strings count hours west of Greenwich, so the sign is reversed: TST-8 is eight
  // hours ahead and prints +0800.
  struct Case {
    const char* tz;
    const char* zone;
  } cases[] = {{"TST-8", "+0800"}, {"TST-5:30", "+0530"}, {"TST+3", "-0300"}, {"UTC0", "+0000"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    auto mem = std::make_shared<MemSink>();
    StdoutSink().Replace(mem);
    // A fresh thread has no cached time text from the previous zone.
    std::thread([] { L().Info("t"); }).join();
    StdoutSink().Replace(NewFdWriteSyncer(STDOUT_FILENO));
    std::string text = mem->Text();
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("^") + kTime + "\t"))) << text;
    // The offset starts after 23 characters: 10 for the date, 1 for the T, 8 for the time and 4
    // for the point and milliseconds.
    EXPECT_EQ(text.substr(23, 5), c.zone) << text;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LogTest, ReplaceWhileWriting) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) L().Info("line", {Int("i", i)});
    });
  }
  // Holds on to the replaced targets so that their text can be counted at the end.
  std::vector<std::shared_ptr<MemSink>> targets;
  for (int i = 0; i < 50; ++i) {
    targets.push_back(std::make_shared<MemSink>());
    StdoutSink().Replace(targets.back());
  }
  for (auto& w : writers) w.join();
  // Every line lands whole in exactly one target.
  std::size_t lines = 0;
  // out was the target before the first Replace, so it may hold the earliest lines.
  targets.push_back(out);
  for (auto& t : targets) {
    std::istringstream in(t->Text());
    for (std::string l; std::getline(in, l);) {
      ++lines;
      EXPECT_THAT(l, MatchesRegex(".*\tline\t\\{\"i\": [0-9]+\\}"));
    }
  }
  // Four writers times 2000 lines make 8000. A line lost during a swap lowers the count, and a
  // line cut in two fails the pattern above.
  EXPECT_EQ(lines, 4u * 2000u);
}

TEST_F(LogTest, RedirectToFileAppendsAllLevels) {
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick_log_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "x.log";
  {
    std::ofstream f(path);
    f << "existing\n";
  }
  ASSERT_FALSE(RedirectToFile(path.string()));
  SetLevel(Level::Debug);
  L().Debug("d");
  L().Error("e");
  (void)StderrSink().Sync();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_THAT(ss.str(), MatchesRegex("existing\n[^\n]*\tdebug\t[^\n]*\td\n[^\n]*\terror\t[^\n]*\te\n"));
  EXPECT_EQ(out->Text(), "");
  EXPECT_EQ(err->Text(), "");

  // A new file gets mode 0755 before the umask.
  mode_t old = ::umask(0);
  auto fresh = dir / "new.log";
  ASSERT_FALSE(RedirectToFile(fresh.string()));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  base::Error e = RedirectToFile((dir / "missing" / "x.log").string());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr("missing/x.log: No such file or directory"));
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, ReopenFileFollowsTheRotation) {
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick_reopen_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "logs");
  const auto path = dir / "logs" / "x.log";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  ASSERT_FALSE(RedirectToFile(path.string()));
  L().Info("before");
  std::filesystem::rename(path, dir / "logs" / "x.log.1");
  auto reopened = ReopenFile();
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ(*reopened, path.string());
  L().Info("after");
  L().Error("after error");
  EXPECT_THAT(read(dir / "logs" / "x.log.1"), MatchesRegex("[^\n]*\tbefore\n"));
  EXPECT_THAT(read(path), MatchesRegex("[^\n]*\tafter\n[^\n]*\terror\t[^\n]*\tafter error\n"));

  // When the path cannot be opened, the file already open keeps the lines.
  std::filesystem::rename(dir / "logs", dir / "moved");
  auto failed = ReopenFile();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("logs/x.log: No such file or directory"));
  L().Info("kept");
  EXPECT_THAT(read(dir / "moved" / "x.log"), HasSubstr("\tkept\n"));
  EXPECT_EQ(out->Text(), "");
  std::filesystem::remove_all(dir);
}

// A pipe the test reads from, or not.
struct Pipe {
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  // Everything until the write end is closed.
  std::string ReadAll() {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  int fd[2];
};

std::size_t countLines(const std::string& text, const std::string& match) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    EXPECT_THAT(l, MatchesRegex(std::string(kTime) + "\t[a-z]+\t.*")) << "a torn line";
    if (l.find(match) != std::string::npos) ++n;
  }
  return n;
}

// A reader that stops reading stalls no caller: the lines that do not fit are dropped and counted,
// and the ones that did fit come out whole once it reads again.
TEST_F(LogTest, StalledPipeDropsAndCountsInsteadOfBlocking) {
  Pipe p;
  StdoutSink().Replace(NewFdWriteSyncer(p.fd[1]));
  const std::uint64_t lost = LostLines();
  const std::string pad(200, 'x');
  constexpr int kLines = 40000;  // about 10 MB: more than the pipe and the queue hold together
  for (int i = 0; i < kLines; ++i) L().Info("stalled", {Int("i", i), String("pad", pad)});
  const std::uint64_t dropped = LostLines() - lost;
  EXPECT_GT(dropped, 0u);

  std::string text;
  std::thread reader([&] { text = p.ReadAll(); });
  (void)StdoutSink().Sync();  // returns once the reader has taken the queue
  StdoutSink().Replace(out);
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(countLines(text, "\tstalled\t") + dropped, static_cast<std::size_t>(kLines));
}

// Standard output and error that lead to one pipe (`2>&1 | reader`) go out through one writer:
// batches of two writers, each larger than a pipe writes at once, would cut into each other's lines.
TEST_F(LogTest, TwoDescriptorsOfOnePipeNeverTearLines) {
  Pipe p;
  const int second = ::fcntl(p.fd[1], F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(second, 0);
  StdoutSink().Replace(NewFdWriteSyncer(p.fd[1]));
  StderrSink().Replace(NewFdWriteSyncer(second));
  std::string text;
  std::thread reader([&] { text = p.ReadAll(); });
  const std::uint64_t lost = LostLines();
  const std::string pad(2000, 'x');
  constexpr int kLines = 3000;
  std::thread errors([&] {
    for (int i = 0; i < kLines; ++i) L().Error("to stderr", {Int("i", i), String("pad", pad)});
  });
  for (int i = 0; i < kLines; ++i) L().Info("to stdout", {Int("i", i), String("pad", pad)});
  errors.join();
  (void)StdoutSink().Sync();
  (void)StderrSink().Sync();
  StdoutSink().Replace(out);
  StderrSink().Replace(err);
  ::close(second);
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(countLines(text, "\tto stdout\t") + countLines(text, "\tto stderr\t") + (LostLines() - lost), 2u * kLines);
}

// A closed pipe neither ends the process (SIGPIPE is not ignored in this binary) nor blocks: each
// line is counted as lost.
TEST_F(LogTest, ClosedPipeCountsEveryLineLost) {
  Pipe p;
  p.CloseRead();
  StdoutSink().Replace(NewFdWriteSyncer(p.fd[1]));
  const std::uint64_t lost = LostLines();
  for (int i = 0; i < 100; ++i) L().Info("into a closed pipe");
  (void)StdoutSink().Sync();
  EXPECT_EQ(LostLines() - lost, 100u);
}

// The loss is reported on the other sink, once for a run of failures. In a fresh process, so that
// the once-a-minute gate is open.
TEST(LostLines, ReportedOnceOnTheOtherSink) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe p;
        p.CloseRead();
        auto err = std::make_shared<MemSink>();
        StderrSink().Replace(err);
        StdoutSink().Replace(NewFdWriteSyncer(p.fd[1]));
        L().Info("first");
        Flush();
        for (int i = 0; i < 50; ++i) L().Info("more");
        Flush();
        std::fputs(err->Text().c_str(), stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[^\n]*\terror\tlog/log.cpp:[0-9]+\tlog lines lost\t\\{\"lines\": 1, \"error\": \"Broken pipe\"\\}\n$");
}

// Fatal writes out what a queued output still holds before the process ends. The log file here is
// a FIFO, which gets a queue like standard output does; the process that logs is this test run
// again in a fresh process, so that it is not a forked child.
TEST(Fatal, FlushesAQueuedOutput) {
  if (const char* fifo = std::getenv("TARNWICK_TEST_FIFO")) {
    if (RedirectToFile(fifo)) std::_Exit(3);
    // More than the FIFO holds: most lines are still queued when Fatal is called.
    for (int i = 0; i < 3000; ++i) L().Info("line", {Int("i", i)});
    L().Fatal("bye");
  }
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick_fifo_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fifo = (dir / "log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Held open (and inherited) until the rerun ends, so the reader below neither waits forever
    // when the exec fails nor sees the end before the rerun has opened the log.
    (void)::open(fifo.c_str(), O_WRONLY);
    ::setenv("TARNWICK_TEST_FIFO", fifo.c_str(), 1);
    ::execl("/proc/self/exe", "unit_log", "--gtest_filter=Fatal.FlushesAQueuedOutput", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  Pipe p;  // only for its reader
  p.CloseRead();
  p.fd[0] = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(p.fd[0], 0);
  const std::string text = p.ReadAll();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(countLines(text, "\tline\t"), 3000u);
  EXPECT_THAT(text, MatchesRegex(".*\tfatal\tlog/log_test.cpp:[0-9]+\tbye\n"));
  std::filesystem::remove_all(dir);
}

// A child forked without exec writes directly: its lines and its fatal line get out, and what the
// parent wrote is not written again.
TEST_F(LogTest, ForkedChildWritesDirectly) {
  Pipe p;
  StdoutSink().Replace(NewFdWriteSyncer(p.fd[1]));
  L().Info("parent");
  (void)StdoutSink().Sync();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    StderrSink().Replace(NewFdWriteSyncer(p.fd[1]));
    for (int i = 0; i < 2000; ++i) L().Info("child", {Int("i", i)});
    L().Fatal("bye");
  }
  StdoutSink().Replace(out);
  p.CloseWrite();
  const std::string text = p.ReadAll();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(countLines(text, "\tparent"), 1u);
  EXPECT_EQ(countLines(text, "\tchild\t"), 2000u);
  EXPECT_THAT(text, MatchesRegex(".*\tfatal\tlog/log_test.cpp:[0-9]+\tbye\n"));
}

// A flood passes a few lines a second; the first line of the next second carries the count held
// back, and the count starts again from there.
TEST(RateLimit, HoldsBackAndReportsTheCount) {
  RateLimit limit(3);
  auto waitNextSecond = [] {
    using namespace std::chrono;
    const auto s = duration_cast<seconds>(steady_clock::now().time_since_epoch());
    std::this_thread::sleep_until(steady_clock::time_point(s + seconds(1)) + milliseconds(5));
  };
  waitNextSecond();
  int passed = 0;
  std::uint64_t held = 0, reported = 0;
  for (int i = 0; i < 1000; ++i) {
    if (limit.Allow(held)) {
      ++passed;
      reported += held;
    }
  }
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(reported, 0u);
  waitNextSecond();
  ASSERT_TRUE(limit.Allow(held));
  EXPECT_EQ(held, 997u);
  ASSERT_TRUE(limit.Allow(held));
  EXPECT_EQ(held, 0u);
  EXPECT_EQ(Suppressed(0).kind, Field::Kind::Skip);
  EXPECT_EQ(Suppressed(7).i, 7);
}

TEST(Fatal, WritesThenExitsOne) {
  EXPECT_EXIT(L().Fatal("going down", {String("why", "test")}), ::testing::ExitedWithCode(1),
              "\tfatal\tlog/log_test.cpp:[0-9]+\tgoing down\t\\{\"why\": \"test\"\\}");
  EXPECT_EXIT(log::Fatal("programming error"), ::testing::ExitedWithCode(1), "\tfatal\t.*\tprogramming error\n");
  EXPECT_EXIT(Logger().Fatalf("x {}", 1), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tarnwick::log
