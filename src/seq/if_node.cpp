#include "core/plugin.h"
#include "seq/seq.h"
#include "util/util.h"

namespace tarnwick::seq {

namespace {

// The tag is only stored here and looked up at match time, so an unknown tag passes parsing and
// shows up as an error from Match.
Result<MatcherPtr> textMatcher(std::string_view s) {
  // Only one "!" is taken off: "!!a" is the negation of the tag "!a".
  if (!s.empty() && s.front() == '!') {
    return MatcherPtr(
        std::make_shared<NagativeMatcher>(std::make_shared<RefMatcherPluginNode>(std::string(s.substr(1)))));
  }
  return MatcherPtr(std::make_shared<RefMatcherPluginNode>(std::string(s)));
}

template <typename List>
Result<MatcherPtr> listMatcher(const List& list, std::size_t n, MatcherMode mode) {
  if (mode == MatcherMode::Single) return base::Fail(base::Error::New("input should not be multiple matchers"));
  std::vector<MatcherPtr> ms;
  ms.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto m = ParseMatcher(Desc(list[i]), MatcherMode::Single);
    if (!m) return base::Fail(base::Wrapf(m.error(), "failed to parse leaf #{}: ", i));
    ms.push_back(std::move(*m));
  }
  if (mode == MatcherMode::AllOf) return MatcherPtr(std::make_shared<BatchMatherAnd>(std::move(ms)));
  return MatcherPtr(std::make_shared<BatchMatherOr>(std::move(ms)));
}

Result<MatcherPtr> unsupported(const Desc& d) {
  return base::Fail(base::Errorf("unsupported matcher type: {}", TypeName(d)));
}

}  // namespace

// The mode matters for lists alone; a single matcher or tag is accepted under each mode.
Result<MatcherPtr> ParseMatcher(const Desc& d, MatcherMode mode) {
  if (auto* m = std::get_if<MatcherPtr>(&d.v)) {
    // A null pointer is refused here, so it cannot end up in a batch and be dereferenced during
    // Match.
    if (*m) return *m;
    return unsupported(d);
  }
  if (auto* l = std::get_if<DescList>(&d.v)) return listMatcher(*l, l->size(), mode);
  if (auto* s = std::get_if<std::string>(&d.v)) return textMatcher(*s);
  if (auto* y = std::get_if<YAML::Node>(&d.v)) {
    if (y->IsSequence()) return listMatcher(*y, y->size(), mode);
    if (y->IsScalar()) return textMatcher(y->Scalar());
  }
  return unsupported(d);
}

asio::awaitable<Result<bool>> RefMatcherPluginNode::Match(const CancellationPtr& ctx, Context& qctx) {
  auto p = core::GetPlugin(tag_);
  if (!p) co_return base::Fail(base::Errorf("plugin [{}] is not registered", tag_));
  co_return co_await p->Match(ctx, qctx);
}

asio::awaitable<Result<bool>> NagativeMatcher::Match(const CancellationPtr& ctx, Context& qctx) {
  auto r = co_await m_->Match(ctx, qctx);
  if (!r) co_return r;
  co_return !*r;
}

// Negating a negation hands back the inner matcher instead of stacking a second wrapper.
MatcherPtr NagateMatcher(const MatcherPtr& m) {
  if (auto n = std::dynamic_pointer_cast<NagativeMatcher>(m)) return n->Inner();
  return std::make_shared<NagativeMatcher>(m);
}

asio::awaitable<Result<bool>> BatchMatherAnd::Match(const CancellationPtr& ctx, Context& qctx) {
  co_return co_await util::BoolLogic(ctx, qctx, ms_, true);
}

asio::awaitable<Result<bool>> BatchMatherOr::Match(const CancellationPtr& ctx, Context& qctx) {
  co_return co_await util::BoolLogic(ctx, qctx, ms_, false);
}

const core::FieldTable<IfNodeConfig>& IfNodeConfig::Fields() {
  static const core::FieldTable<IfNodeConfig> t{
      {"if", &IfNodeConfig::If},
      {"if_and", &IfNodeConfig::IfAnd},
      {"exec", &IfNodeConfig::Exec},
      {"else_exec", &IfNodeConfig::ElseExec},
  };
  return t;
}

Result<std::shared_ptr<IfNode>> ParseIfChainNode(const IfNodeConfig& cfg, const log::Logger& logger) {
  auto n = std::make_shared<IfNode>();
  if (cfg.If.Present()) {
    auto m = ParseMatcher(cfg.If, MatcherMode::AnyOf);
    if (!m) return base::Fail(base::Wrapf(m.error(), "failed to parse if condition: "));
    n->ConditionMatcher = std::move(*m);
  } else if (cfg.IfAnd.Present()) {
    auto m = ParseMatcher(cfg.IfAnd, MatcherMode::AllOf);
    if (!m) return base::Fail(base::Wrapf(m.error(), "failed to parse if_and condition: "));
    n->ConditionMatcher = std::move(*m);
  }
  if (cfg.Exec.Present()) {
    auto e = ParseExecutableNode(cfg.Exec, logger);
    if (!e) return base::Fail(base::Wrapf(e.error(), "failed to parse exec command: "));
    n->ExecutableNode = std::move(*e);
  }
  if (cfg.ElseExec.Present()) {
    auto e = ParseExecutableNode(cfg.ElseExec, logger);
    if (!e) return base::Fail(base::Wrapf(e.error(), "failed to parse else_exec command: "));
    n->ElseExecutableNode = std::move(*e);
  }
  return n;
}

asio::awaitable<Error> IfNode::Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) {
  if (ConditionMatcher) {
    auto r = co_await ConditionMatcher->Match(ctx, qctx);
    if (!r) co_return base::Wrapf(r.error(), "matcher failed: ");
    if (*r && ExecutableNode) co_return co_await core::ExecChainNode(ctx, qctx, ExecutableNode);
    if (!*r && ElseExecutableNode) co_return co_await core::ExecChainNode(ctx, qctx, ElseExecutableNode);
  }
  co_return co_await core::ExecChainNode(ctx, qctx, next);
}

void IfNode::LinkNext(const NodePtr& n) {
  next_ = n;
  // The successor goes on the branch's tail, since linking its head would cut off the rest of a
  // longer branch.
  if (ExecutableNode) core::LastNode(ExecutableNode)->LinkNext(n);
  if (ElseExecutableNode) core::LastNode(ElseExecutableNode)->LinkNext(n);
}

void IfNode::LinkPrevious(const NodePtr& p) {
  prev_ = p;
  if (ExecutableNode) ExecutableNode->LinkPrevious(p);
  if (ElseExecutableNode) ElseExecutableNode->LinkPrevious(p);
}

}  // namespace tarnwick::seq
