/*
 * Runs plugins through their wrapper and checks what it adds: the tag in front of errors, the
 * check for an ended context, the report of a missing ability and the debug log. The registry
 * tests then store and look up instances by tag and factories by type name. Nothing here removes a
 * registration, so each test uses names of its own. Cases that end the process or change
 * process-wide logging run in a child process.
 */
#include "core/plugin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/chain.h"

namespace tarnwick::core {
namespace {

using testsupport::RunSync;

// A plugin that is a step and a matcher, recording whether it ran.
class ExecMatch : public BP, public Executable, public Matcher {
 public:
  // An empty error, the default, makes both Exec and Match succeed.
  ExecMatch(std::string tag, base::Error fail = {}) : BP(std::move(tag), "exec_match"), fail_(std::move(fail)) {}
  // Counts the run before failing, so runs also shows calls that ended in an error. On success it
  // sets a response and hands over to the rest of the chain; a null next ends the chain without an
  // error.
  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, Context& qctx, const NodePtr& next) override {
    ++runs;
    if (fail_) co_return fail_;
    qctx.SetResponse(std::make_shared<dns::Msg>(), ContextStatus::Responded);
    co_return co_await ExecChainNode(ctx, qctx, next);
  }
  asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr&, Context&) override {
    ++runs;
    if (fail_) co_return base::Fail(fail_);
    co_return true;
  }
  // Stays 0 when the wrapper refuses a call before it reaches the plugin.
  int runs = 0;

 private:
  base::Error fail_;
};

// A plugin that can do neither.
class Inert : public BP {
 public:
  // Derives from BP alone, so the wrapper finds neither an Executable nor a Matcher in it.
  explicit Inert(std::string tag) : BP(std::move(tag), "inert") {}
};

TEST(Plugin, BaseRecord) {
  BP bp = NewBP("my_tag", "my_type");
  EXPECT_EQ(bp.Tag(), "my_tag");
  EXPECT_EQ(bp.Type(), "my_type");
  EXPECT_EQ(bp.L().Name(), "my_tag");
  // S and L give the same logger object, not two loggers of the same name.
  EXPECT_EQ(&bp.S(), &bp.L());
  EXPECT_TRUE(bp.Shutdown().Ok());
}

// The tag goes in front of the text, while the inner error stays reachable through Is and Unwrap,
// so callers can still test for a certain cause.
TEST(Plugin, ErrorCarriesTagAndInner) {
  auto inner = base::Error::New("inner failure");
  auto e = NewPluginError("t1", inner);
  EXPECT_EQ(e.Message(), "t1: inner failure");
  EXPECT_TRUE(e.Is(inner));
  EXPECT_EQ(e.Unwrap(), inner);
}

// The Responded status shows that the plugin worked on the caller's own query context. In the
// failing case the message gains the tag, but Is still finds the original error.
TEST(PluginWrapper, ExecRunsThePluginAndWrapsItsError) {
  auto qctx = testsupport::NewQueryContext();
  auto ok = std::make_shared<ExecMatch>("w_ok");
  auto w = NewPluginWrapper(ok);
  EXPECT_EQ(w->Tag(), "w_ok");
  EXPECT_EQ(w->Type(), "exec_match");
  EXPECT_TRUE(RunSync(w->Exec(base::Cancellation::Background(), *qctx, nullptr)).Ok());
  EXPECT_EQ(ok->runs, 1);
  EXPECT_EQ(qctx->Status(), ContextStatus::Responded);

  auto inner = base::Error::New("upstream gone");
  auto bad = NewPluginWrapper(std::make_shared<ExecMatch>("w_bad", inner));
  auto err = RunSync(bad->Exec(base::Cancellation::Background(), *qctx, nullptr));
  EXPECT_EQ(err.Message(), "w_bad: upstream gone");
  EXPECT_TRUE(err.Is(inner));
}

TEST(PluginWrapper, EndedContextSkipsThePlugin) {
  auto qctx = testsupport::NewQueryContext();
  auto p = std::make_shared<ExecMatch>("w_ended");
  auto w = NewPluginWrapper(p);
  auto ctx = base::Cancellation::WithCancel(base::Cancellation::Background());
  // Cancelled before either call, so the wrapper must look at the context first: Exec and Match
  // both return the cancellation error and the plugin's run count stays 0.
  ctx->Cancel();

  auto err = RunSync(w->Exec(ctx, *qctx, nullptr));
  EXPECT_EQ(err.Message(), "w_ended: context canceled");
  EXPECT_TRUE(err.Is(base::ErrCanceled()));
  auto m = RunSync(w->Match(ctx, *qctx));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrCanceled()));
  EXPECT_EQ(p->runs, 0);
}

// Wrapping a plugin without abilities succeeds; the error comes only when Exec or Match is called.
// The tag shows up twice in the text, once as the usual prefix and once in the message itself.
TEST(PluginWrapper, MissingAbilities) {
  auto qctx = testsupport::NewQueryContext();
  auto w = NewPluginWrapper(std::make_shared<Inert>("w_inert"));
  auto err = RunSync(w->Exec(base::Cancellation::Background(), *qctx, nullptr));
  EXPECT_EQ(err.Message(), "w_inert: plugin tag: w_inert, type: inert is not an ESExecutable nor Executable");
  auto m = RunSync(w->Match(base::Cancellation::Background(), *qctx));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "w_inert: plugin tag: w_inert, type: inert is not a Matcher");
}

// A matcher's error is not turned into false: the result holds no value, and its error carries the
// tag and the original cause.
TEST(PluginWrapper, MatchResultAndError) {
  auto qctx = testsupport::NewQueryContext();
  auto yes =
      RunSync(NewPluginWrapper(std::make_shared<ExecMatch>("m_yes"))->Match(base::Cancellation::Background(), *qctx));
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  auto inner = base::Error::New("no data");
  auto no = RunSync(
      NewPluginWrapper(std::make_shared<ExecMatch>("m_err", inner))->Match(base::Cancellation::Background(), *qctx));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Message(), "m_err: no data");
  EXPECT_TRUE(no.error().Is(inner));
}

TEST(PluginWrapper, LogsAtDebugOnThePluginLogger) {
  // In a child process: the log level and sinks are process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = testing::TempDir() + "plugin_wrapper_log.txt";
  // Removed first, so that text left by an earlier run cannot satisfy the match.
  std::remove(path.c_str());
  // The child logs to the file and then copies it to stderr, because a death test matches its
  // pattern against the child's stderr. Exit code 2 tells a failed redirection apart from a log
  // text that does not match.
  EXPECT_EXIT(
      {
        log::SetLevel(log::Level::Debug);
        if (log::RedirectToFile(path)) std::exit(2);
        auto qctx = Context::NewContext(testsupport::SharedQuery("log.test.", dns::TypeAAAA, 4660), nullptr);
        auto w = NewPluginWrapper(std::make_shared<ExecMatch>("log_tag"));
        (void)RunSync(w->Exec(base::Cancellation::Background(), *qctx, nullptr));
        (void)RunSync(w->Match(base::Cancellation::Background(), *qctx));
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::fputs(text.str().c_str(), stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "log_tag\t[^\n]*executing plugin\t\\{\"query\": \"log.test. IN AAAA 4660 [0-9]+ unknown client\", "
      "\"tag\": \"log_tag\"\\}.*"
      "matching query context\t\\{\"query\": \"log.test. IN AAAA[^\"]*\", \"tag\": \"log_tag\", "
      "\"result\": true\\}");
  std::remove(path.c_str());
}

TEST(Registry, InstancesByTag) {
  auto first = std::make_shared<Inert>("reg_dup");
  EXPECT_TRUE(RegPlugin(first));
  // A second plugin with a taken tag is refused with false and leaves the first in place.
  EXPECT_FALSE(RegPlugin(std::make_shared<Inert>("reg_dup")));
  auto got = GetPlugin("reg_dup");
  ASSERT_TRUE(got);
  // The registry hands out the wrapper; its GetPlugin leads back to the registered object.
  EXPECT_EQ(got->GetPlugin(), first) << "the first registration is kept";
  EXPECT_EQ(GetPlugin("reg_absent"), nullptr);

  MustRegPlugin(std::make_shared<Inert>("reg_must"));
  EXPECT_TRUE(GetPlugin("reg_must"));
}

// Both registrations happen inside the child, so the parent's registry never holds reg_twice.
TEST(Registry, DuplicateTagIsFatalForMustRegPlugin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MustRegPlugin(std::make_shared<Inert>("reg_twice"));
        MustRegPlugin(std::make_shared<Inert>("reg_twice"));
      },
      testing::ExitedWithCode(1), "tag \\[reg_twice\\] has already been registered");
}

TEST(Registry, Types) {
  bool built = false;
  RegInitFunc(
      "reg_type",
      [&](BP bp, const PluginArgsPtr&) -> base::Result<PluginPtr> {
        built = true;
        return PluginPtr(std::make_shared<Inert>(bp.Tag()));
      },
      [] { return PluginArgsPtr(); });
  auto ti = GetTypeInfo("reg_type");
  ASSERT_TRUE(ti);
  // The type info only passes on the record and the arguments; the tag given here must reach the
  // plugin that the registered function builds.
  auto p = ti->NewPlugin(NewBP("from_type", "reg_type"), ti->NewArgs());
  ASSERT_TRUE(p);
  EXPECT_TRUE(built);
  EXPECT_EQ((*p)->Tag(), "from_type");
  EXPECT_FALSE(GetTypeInfo("reg_no_such_type"));

  // In this style the child starts the test anew in a fresh process, so reg_type registers there
  // again without a clash and the exit comes from the second reg_type2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto f = [](BP, const PluginArgsPtr&) -> base::Result<PluginPtr> { return base::Fail(base::Error::New("x")); };
        RegInitFunc("reg_type2", f, [] { return PluginArgsPtr(); });
        RegInitFunc("reg_type2", f, [] { return PluginArgsPtr(); });
      },
      testing::ExitedWithCode(1), "duplicate plugin type \\[reg_type2\\]");
}

}  // namespace
}  // namespace tarnwick::core
