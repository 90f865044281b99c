/*
 * Parses chain descriptions, given as C++ values or as YAML, into linked nodes, runs them and
 * compares what the steps left in a shared trace. MustParse and RunChain are the two halves of
 * most tests, and ParseError serves descriptions that must be refused. Plugins named in YAML are
 * found by tag in a registry outside these tests, so the tests that register plugins use different
 * tags. Besides running chains, the tests look at the links between nodes and ask matchers
 * directly, counting how many were consulted.
 */
#include "seq/seq.h"

#include <gtest/gtest.h>

#include "core/plugin.h"
#include "support/chain.h"

namespace tarnwick::seq {
namespace {

using base::Cancellation;
using testsupport::FixedMatcher;
using testsupport::NewTrace;
using testsupport::RunSync;
using testsupport::Trace;
using testsupport::TraceStep;

ExecutablePtr S(const char* name, const Trace& t) { return std::make_shared<TraceStep>(name, t); }
ExecutablePtr Stop(const char* name, const Trace& t) { return std::make_shared<TraceStep>(name, t, true); }
MatcherPtr M(bool v) { return std::make_shared<FixedMatcher>(v); }

// Null comes back both for a failed parse and for an empty list; only the failure is recorded
// against the test.
NodePtr MustParse(const Desc& d) {
  auto n = ParseExecutableNode(d, log::Logger());
  EXPECT_TRUE(n) << n.error().Message();
  return n ? *n : nullptr;
}

Error RunChain(const NodePtr& first) {
  auto qctx = testsupport::NewQueryContext();
  return RunSync(core::ExecChainNode(Cancellation::Background(), *qctx, first));
}

// An unexpected success yields an empty string, so the caller's comparison runs without touching
// an error that is not there.
std::string ParseError(const Desc& d) {
  auto n = ParseExecutableNode(d, log::Logger());
  EXPECT_FALSE(n);
  return n ? "" : n.error().Message();
}

// A registered plugin that records its tag in a trace, as a step and as a matcher.
class Tagged : public core::BP, public core::Executable, public core::Matcher {
 public:
  Tagged(std::string tag, Trace t, bool match) : BP(tag, "tagged"), t_(std::move(t)), match_(match) {}
  asio::awaitable<Error> Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) override {
    t_->push_back(Tag());
    co_return co_await core::ExecChainNode(ctx, qctx, next);
  }
  asio::awaitable<Result<bool>> Match(const CancellationPtr&, Context&) override {
    // The question mark sets a matcher being asked apart from a step being run, as one tag can do
    // both.
    t_->push_back("?" + Tag());
    co_return match_;
  }

 private:
  Trace t_;
  bool match_;
};

TEST(ParseExecutableNode, ListsLinkInOrder) {
  struct Case {
    const char* what;
    std::function<DescList(const Trace&)> desc;
    std::vector<std::string> want;
  };
  // Nested lists are spliced into the outer chain: with a, (b, c), d the end of the inner list
  // leads on to d. Stopping early is no error, so the run still returns Ok when c is left out.
  const Case cases[] = {
      {"three steps",
       [](const Trace& t) {
         return DescList{S("a", t), S("b", t), S("c", t)};
       },
       {"a", "b", "c"}},
      {"nested list",
       [](const Trace& t) {
         return DescList{S("a", t), DescList{S("b", t), S("c", t)}, S("d", t)};
       },
       {"a", "b", "c", "d"}},
      {"empty sub-list adds nothing",
       [](const Trace& t) {
         return DescList{S("a", t), DescList{}, S("b", t)};
       },
       {"a", "b"}},
      {"a step that stops",
       [](const Trace& t) {
         return DescList{S("a", t), Stop("b", t), S("c", t)};
       },
       {"a", "b"}},
  };
  for (const auto& tc : cases) {
    auto trace = NewTrace();
    auto first = MustParse(tc.desc(trace));
    EXPECT_TRUE(RunChain(first).Ok());
    EXPECT_EQ(*trace, tc.want) << tc.what;
  }
}

TEST(ParseExecutableNode, ReadyStepsAndEmptyList) {
  auto trace = NewTrace();
  auto node = core::WrapExecutable(S("a", trace));
  // A ready node is returned as it is. A bare step gets a new wrapper on each parse, so one step
  // can stand in several chains without sharing links.
  EXPECT_EQ(MustParse(node), node);
  auto step = S("b", trace);
  auto w1 = MustParse(step), w2 = MustParse(step);
  EXPECT_NE(w1, w2);

  auto empty = ParseExecutableNode(DescList{}, log::Logger());
  ASSERT_TRUE(empty);
  // An empty list is a success that holds a null node, so a caller has to check the pointer as
  // well as the result.
  EXPECT_EQ(*empty, nullptr);
  auto yaml_empty = ParseExecutableNode(YAML::Load("[]"), log::Logger());
  ASSERT_TRUE(yaml_empty);
  EXPECT_EQ(*yaml_empty, nullptr);

  // Three steps in a list are three linked nodes, each knowing the one before.
  auto first = MustParse(DescList{S("x", trace), S("y", trace), S("z", trace)});
  auto second = first->Next();
  ASSERT_TRUE(second);
  auto third = second->Next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Next(), nullptr);
  EXPECT_EQ(third->Previous(), second);
  EXPECT_EQ(second->Previous(), first);
}

TEST(ParseExecutableNode, Errors) {
  struct Case {
    Desc d;
    // The whole message is compared, with the prefix every level adds: for a list inside a list,
    // #1 appears twice, the outer position first, both counted from zero.
    const char* want;
  };
  // When a mapping holds keys of several sections, one section is chosen and the foreign keys are
  // refused: if goes before parallel, parallel before load_balance, load_balance before primary. A
  // lone secondary still counts as a fallback section.
  const Case cases[] = {
      {Desc(), "unexpected type: nil"},
      {Desc(MatcherPtr(M(true))), "unexpected type: matcher"},
      {YAML::Load("[a, ~]"), "invalid cmd at #1: unexpected type: null"},
      {DescList{"a", DescList{"b", Desc()}}, "invalid cmd at #1: invalid cmd at #1: unexpected type: nil"},
      {YAML::Load("{foo: 1}"), "unknown section"},
      {YAML::Load("{if: a, parallel: [b]}"), "invalid if section: invalid keys: parallel"},
      {YAML::Load("{parallel: [a], load_balance: [b]}"), "invalid parallel section: invalid keys: load_balance"},
      {YAML::Load("{load_balance: [a], primary: b}"), "invalid load balance section: invalid keys: primary"},
      {YAML::Load("{secondary: [a]}"), "invalid fallback section: primary is empty"},
      {YAML::Load("{if: [[a]]}"),
       "invalid if section: failed to parse if condition: failed to parse leaf #0: input should not be multiple "
       "matchers"},
      {YAML::Load("{if_and: [a, {b: c}]}"),
       "invalid if section: failed to parse if_and condition: failed to parse leaf #1: unsupported matcher type: "
       "mapping"},
      {YAML::Load("{if: a, exec: [b, {x: 1}]}"),
       "invalid if section: failed to parse exec command: invalid cmd at #1: unknown section"},
      {YAML::Load("{if: a, else_exec: {y: 2}}"),
       "invalid if section: failed to parse else_exec command: unknown section"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseError(tc.d), tc.want);
}

TEST(IfNode, BranchesContinueAfterTheNode) {
  struct Case {
    const char* what;
    bool cond;
    bool stop_in_branch;
    bool with_else;
    std::vector<std::string> want;
  };
  // The branch is no separate chain: its last step leads to c, which runs once. A stop inside the
  // branch therefore keeps c from running too. A false condition without an else branch goes
  // straight to c.
  const Case cases[] = {
      {"true: branch then the rest", true, false, false, {"a", "b", "c"}},
      {"true: a branch that stops ends the chain", true, true, false, {"a", "end"}},
      {"false: else branch then the rest", false, false, true, {"e", "c"}},
      {"false without else: the rest", false, false, false, {"c"}},
  };
  for (const auto& tc : cases) {
    auto trace = NewTrace();
    IfNodeConfig cfg;
    cfg.If = Desc(M(tc.cond));
    cfg.Exec = DescList{S("a", trace), tc.stop_in_branch ? Stop("end", trace) : S("b", trace)};
    if (tc.with_else) cfg.ElseExec = S("e", trace);
    auto node = ParseIfChainNode(cfg, log::Logger());
    ASSERT_TRUE(node) << node.error().Message();
    auto first = MustParse(DescList{*node, S("c", trace)});
    EXPECT_EQ(first, *node);
    EXPECT_TRUE(RunChain(first).Ok());
    EXPECT_EQ(*trace, tc.want) << tc.what;
  }
}

TEST(IfNode, LastNodeOfChainEndsAfterBranch) {
  auto trace = NewTrace();
  IfNodeConfig cfg;
  cfg.If = Desc(M(true));
  cfg.Exec = DescList{S("a", trace), S("b", trace)};
  // With nothing after the if node, b has no next step and the run must end there without an
  // error.
  auto first = MustParse(DescList{S("x", trace), Desc(*ParseIfChainNode(cfg, log::Logger()))});
  EXPECT_TRUE(RunChain(first).Ok());
  EXPECT_EQ(*trace, (std::vector<std::string>{"x", "a", "b"}));
}

TEST(IfNode, LinksReachIntoBranches) {
  auto trace = NewTrace();
  IfNodeConfig cfg;
  cfg.If = Desc(M(true));
  cfg.Exec = DescList{S("a", trace), S("b", trace)};
  cfg.ElseExec = S("e", trace);
  auto ifn = *ParseIfChainNode(cfg, log::Logger());
  auto before = core::WrapExecutable(S("p", trace));
  auto after = core::WrapExecutable(S("n", trace));
  // Linking the if node also links its branches: the previous node goes to the head of both, the
  // next node to their ends.
  ifn->LinkPrevious(before);
  ifn->LinkNext(after);
  EXPECT_EQ(ifn->Previous(), before);
  EXPECT_EQ(ifn->Next(), after);
  EXPECT_EQ(ifn->ExecutableNode->Previous(), before);
  EXPECT_EQ(ifn->ElseExecutableNode->Previous(), before);
  // The walk goes a, b, after, because b now points at the node behind the if node; the else
  // branch has a single step, so its Next shows this directly.
  EXPECT_EQ(core::LastNode(ifn->ExecutableNode), after);
  EXPECT_EQ(ifn->ElseExecutableNode->Next(), after);
}

TEST(IfNode, ExecOnlyNeverRunsTheBranch) {
  auto trace = NewTrace();
  auto reg = std::make_shared<Tagged>("seq_exec_only", trace, true);
  core::MustRegPlugin(reg);
  // The same tag stands in the branch and after the node, so a single entry in the trace proves
  // that the branch was skipped; two would mean that it ran.
  auto first = MustParse(YAML::Load("[{exec: [seq_exec_only]}, seq_exec_only]"));
  auto ifn = std::dynamic_pointer_cast<IfNode>(first);
  ASSERT_TRUE(ifn);
  EXPECT_FALSE(ifn->ConditionMatcher);
  EXPECT_TRUE(ifn->ExecutableNode);
  EXPECT_TRUE(RunChain(first).Ok());
  EXPECT_EQ(*trace, std::vector<std::string>{"seq_exec_only"}) << "only the step after the node runs";
}

TEST(IfNode, ConditionsFromYAML) {
  auto trace = NewTrace();
  core::MustRegPlugin(std::make_shared<Tagged>("seq_yes", trace, true));
  core::MustRegPlugin(std::make_shared<Tagged>("seq_no", trace, false));
  core::MustRegPlugin(std::make_shared<Tagged>("seq_step", trace, true));
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  };
  // A negated matcher is recorded under its plain tag, since the bang belongs to the wrapper
  // around it. The quotes are needed because YAML reads a leading bang as a type tag.
  const Case cases[] = {
      {"{if: seq_yes, exec: seq_step}", {"?seq_yes", "seq_step"}},
      {"{if: '!seq_yes', exec: seq_step}", {"?seq_yes"}},
      {"{if: [seq_no, seq_yes], exec: seq_step}", {"?seq_no", "?seq_yes", "seq_step"}},
      {"{if: [seq_yes, seq_no], exec: seq_step}", {"?seq_yes", "seq_step"}},  // any-of stops at a true
      {"{if_and: [seq_no, seq_yes], exec: seq_step}", {"?seq_no"}},           // all-of stops at a false
      {"{if_and: [seq_yes, '!seq_no'], exec: seq_step}", {"?seq_yes", "?seq_no", "seq_step"}},
      {"{if: seq_no, if_and: seq_yes, exec: seq_step}", {"?seq_no"}},  // "if" wins over "if_and"
      {"{if: seq_no, exec: seq_step, else_exec: [seq_step, seq_step]}", {"?seq_no", "seq_step", "seq_step"}},
  };
  for (const auto& tc : cases) {
    // The registered plugins hold this one trace for the whole test, so it is emptied between
    // cases rather than replaced.
    trace->clear();
    auto first = MustParse(YAML::Load(tc.yaml));
    EXPECT_TRUE(RunChain(first).Ok()) << tc.yaml;
    EXPECT_EQ(*trace, tc.want) << tc.yaml;
  }
}

TEST(IfNode, MatcherErrors) {
  auto trace = NewTrace();
  auto e1 = Error::New("first"), e2 = Error::New("second");
  IfNodeConfig cfg;
  // The list is an any-of, yet the first error settles it: the second matcher cannot rescue or
  // replace it, and the branch does not run, as an error counts neither as true nor as false.
  cfg.If = DescList{Desc(MatcherPtr(std::make_shared<FixedMatcher>(base::Fail(e1)))),
                    Desc(MatcherPtr(std::make_shared<FixedMatcher>(base::Fail(e2))))};
  cfg.Exec = S("a", trace);
  auto node = *ParseIfChainNode(cfg, log::Logger());
  auto err = RunChain(node);
  EXPECT_EQ(err.Message(), "matcher failed: first");
  EXPECT_TRUE(err.Is(e1));
  EXPECT_TRUE(trace->empty());
}

TEST(RefNodes, UnregisteredTagFailsOnlyWhenReached) {
  auto first = MustParse(YAML::Load("[seq_nobody]"));
  EXPECT_EQ(RunChain(first).Message(), "plugin [seq_nobody] is not registered");

  // The step x is unregistered as well, but the failing condition ends the run before it is looked
  // up.
  auto cond = MustParse(YAML::Load("{if: seq_nobody_m, exec: x}"));
  EXPECT_EQ(RunChain(cond).Message(), "matcher failed: plugin [seq_nobody_m] is not registered");

  // Registered later, before any query: the reference finds it then.
  auto trace = NewTrace();
  core::MustRegPlugin(std::make_shared<Tagged>("seq_late", trace, true));
  EXPECT_TRUE(RunChain(MustParse(Desc("seq_late"))).Ok());
  EXPECT_EQ(*trace, std::vector<std::string>{"seq_late"});
}

TEST(Matchers, NegationTakesOneBang) {
  auto neg = ParseMatcher(Desc("!a"), MatcherMode::Single);
  ASSERT_TRUE(neg);
  auto n = std::dynamic_pointer_cast<NagativeMatcher>(*neg);
  ASSERT_TRUE(n);
  auto ref = std::dynamic_pointer_cast<RefMatcherPluginNode>(n->Inner());
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->Tag(), "a");

  auto dbl = ParseMatcher(Desc("!!a"), MatcherMode::Single);
  ASSERT_TRUE(dbl);
  auto n2 = std::dynamic_pointer_cast<NagativeMatcher>(*dbl);
  ASSERT_TRUE(n2);
  // Only the first bang is cut off; the rest becomes part of the tag, so this is not a double
  // negation.
  EXPECT_EQ(std::dynamic_pointer_cast<RefMatcherPluginNode>(n2->Inner())->Tag(), "!a");

  auto plain = ParseMatcher(Desc("!"), MatcherMode::Single);
  ASSERT_TRUE(plain);
  auto n3 = std::dynamic_pointer_cast<NagativeMatcher>(*plain);
  ASSERT_TRUE(n3);
  EXPECT_EQ(std::dynamic_pointer_cast<RefMatcherPluginNode>(n3->Inner())->Tag(), "");

  EXPECT_EQ(ParseMatcher(Desc(DescList{"a"}), MatcherMode::Single).error().Message(),
            "input should not be multiple matchers");
  EXPECT_EQ(ParseMatcher(Desc(S("x", NewTrace())), MatcherMode::AnyOf).error().Message(),
            "unsupported matcher type: executable");
}

TEST(Matchers, NagateMatcherAndResults) {
  auto qctx = testsupport::NewQueryContext();
  auto ctx = Cancellation::Background();
  auto yes = M(true);
  auto not_yes = NagateMatcher(yes);
  EXPECT_NE(not_yes, yes);
  EXPECT_EQ(NagateMatcher(not_yes), yes) << "negating a negation gives the inner matcher back";
  EXPECT_EQ(RunSync(not_yes->Match(ctx, *qctx)), false);

  // An error has no opposite: it must come through the negation unchanged.
  auto inner = Error::New("broken");
  auto r = RunSync(NagateMatcher(std::make_shared<FixedMatcher>(base::Fail(inner)))->Match(ctx, *qctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), inner);
}

TEST(Matchers, BatchWalk) {
  auto qctx = testsupport::NewQueryContext();
  auto ctx = Cancellation::Background();
  auto err = Error::New("e");
  struct Case {
    // True picks the all-of walk, false the any-of walk.
    bool all;
    std::vector<base::Result<bool>> answers;
    base::Result<bool> want;
    int asked;  // how many matchers were asked
  };
  // An empty batch is false in both modes, even for all-of. Otherwise the walk ends at the first
  // answer that settles it: any-of over false, true, false asks 2, and an error in second place of
  // an all-of also gives 2. An error ahead of a true wins, and the true is never asked.
  const Case cases[] = {
      {true, {}, false, 0},
      {false, {}, false, 0},
      {true, {true, true}, true, 2},
      {true, {false, true}, false, 1},
      {false, {false, true, false}, true, 2},
      {false, {false, false}, false, 2},
      {true, {true, base::Fail(err), true}, base::Fail(err), 2},
      {false, {base::Fail(err), true}, base::Fail(err), 1},
  };
  for (const auto& tc : cases) {
    std::vector<std::shared_ptr<FixedMatcher>> fixed;
    std::vector<MatcherPtr> ms;
    for (const auto& a : tc.answers) {
      fixed.push_back(std::make_shared<FixedMatcher>(a));
      ms.push_back(fixed.back());
    }
    // The first arm is converted by hand because shared pointers to two unrelated classes have no
    // common type for the conditional operator.
    MatcherPtr m = tc.all ? MatcherPtr(std::make_shared<BatchMatherAnd>(ms)) : std::make_shared<BatchMatherOr>(ms);
    auto r = RunSync(m->Match(ctx, *qctx));
    EXPECT_EQ(r, tc.want);
    int asked = 0;
    for (const auto& f : fixed) asked += f->calls;
    EXPECT_EQ(asked, tc.asked);
  }
}

}  // namespace
}  // namespace tarnwick::seq
