#include "seq/seq.h"

#include "core/plugin.h"
#include "seq/fallback.h"
#include "seq/parallel.h"

namespace tarnwick::seq {

namespace {

// A key written without a value is a YAML null and so counts as absent.
bool yamlPresent(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

Result<NodePtr> parseList(const DescList& list, const log::Logger& logger);
Result<NodePtr> parseYAMLList(const YAML::Node& list, const log::Logger& logger);

// Links each element's chain after the end of the previous one. Elements that give no node (an
// empty sub-list) add nothing to the chain.
struct ListLinker {
  NodePtr first;
  // Last node of the chain built so far; null exactly while first is null.
  NodePtr tail;
  // For [a, [b, c], d] the sub-list arrives as the chain b, c: b is linked after a, tail becomes
  // c, and d is then linked after c.
  void add(const NodePtr& n) {
    if (!n) return;
    if (!first) {
      first = n;
    } else {
      tail->LinkNext(n);
      n->LinkPrevious(tail);
    }
    // n may be the head of a longer chain, so the end has to be looked up.
    tail = core::LastNode(n);
  }
};

Result<NodePtr> parseList(const DescList& list, const log::Logger& logger) {
  ListLinker l;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto n = ParseExecutableNode(list[i], logger);
    if (!n) return base::Fail(base::Wrapf(n.error(), "invalid cmd at #{}: ", i));
    l.add(*n);
  }
  return l.first;
}

Result<NodePtr> parseYAMLList(const YAML::Node& list, const log::Logger& logger) {
  ListLinker l;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto n = ParseExecutableNode(Desc(list[i]), logger);
    if (!n) return base::Fail(base::Wrapf(n.error(), "invalid cmd at #{}: ", i));
    l.add(*n);
  }
  return l.first;
}

// Looks only at the key, so a key whose value is null is still found. The match is exact,
// including case.
bool hasKey(const YAML::Node& m, std::string_view key) {
  for (const auto& kv : m) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return true;
  }
  return false;
}

// True for an empty mapping, which parseSection then reports as an unknown section.
bool textKeys(const YAML::Node& m) {
  for (const auto& kv : m) {
    if (!kv.first.IsScalar()) return false;
  }
  return true;
}

Result<NodePtr> parseIfSection(const YAML::Node& m, const log::Logger& logger) {
  IfNodeConfig cfg;
  if (auto err = core::WeakDecode(m, cfg)) return base::Fail(base::Wrapf(err, "invalid if section: "));
  auto n = ParseIfChainNode(cfg, logger);
  if (!n) return base::Fail(base::Wrapf(n.error(), "invalid if section: "));
  return NodePtr(*n);
}

Result<NodePtr> parseSection(const YAML::Node& m, const log::Logger& logger) {
  if (hasKey(m, "if") || hasKey(m, "if_and")) return parseIfSection(m, logger);
  if (hasKey(m, "parallel")) {
    ParallelConfig cfg;
    if (auto err = core::WeakDecode(m, cfg)) return base::Fail(base::Wrapf(err, "invalid parallel section: "));
    auto n = ParseParallelNode(cfg, logger);
    if (!n) return base::Fail(base::Wrapf(n.error(), "invalid parallel section: "));
    return core::WrapExecutable(*n);
  }
  if (hasKey(m, "load_balance")) {
    LBConfig cfg;
    if (auto err = core::WeakDecode(m, cfg)) return base::Fail(base::Wrapf(err, "invalid load balance section: "));
    auto n = ParseLBNode(cfg, logger);
    if (!n) return base::Fail(base::Wrapf(n.error(), "invalid load balance section: "));
    return NodePtr(*n);
  }
  if (hasKey(m, "primary") || hasKey(m, "secondary")) {
    FallbackConfig cfg;
    if (auto err = core::WeakDecode(m, cfg)) return base::Fail(base::Wrapf(err, "invalid fallback section: "));
    auto n = ParseFallbackNode(cfg, logger);
    if (!n) return base::Fail(base::Wrapf(n.error(), "invalid fallback section: "));
    return core::WrapExecutable(*n);
  }
  // A conditional section without a condition: it builds, and always goes on with the next node.
  if (hasKey(m, "exec") || hasKey(m, "else_exec")) return parseIfSection(m, logger);
  return base::Fail(base::Error::New("unknown section"));
}

Result<NodePtr> unexpected(const Desc& d) { return base::Fail(base::Errorf("unexpected type: {}", TypeName(d))); }

}  // namespace

// Only the empty state and YAML values can be absent: a null pointer, an empty list or an empty
// text counts as present.
bool Desc::Present() const {
  if (std::holds_alternative<std::monostate>(v)) return false;
  if (auto* y = std::get_if<YAML::Node>(&v)) return yamlPresent(*y);
  return true;
}

Error WeakConvert(const YAML::Node& n, Desc& out) {
  out = Desc(n);
  return {};
}

// The visitor needs an overload for each alternative of Desc::Value, so adding one there without
// extending this does not compile.
std::string_view TypeName(const Desc& d) {
  struct Visitor {
    std::string_view operator()(std::monostate) const { return "nil"; }
    std::string_view operator()(const NodePtr& n) const { return n ? "chain node" : "nil"; }
    std::string_view operator()(const ExecutablePtr& e) const { return e ? "executable" : "nil"; }
    std::string_view operator()(const MatcherPtr& m) const { return m ? "matcher" : "nil"; }
    std::string_view operator()(const DescList&) const { return "list"; }
    std::string_view operator()(const std::string&) const { return "text"; }
    std::string_view operator()(const YAML::Node& n) const { return core::KindName(n); }
  };
  return std::visit(Visitor{}, d.v);
}

Result<NodePtr> ParseExecutableNode(const Desc& d, const log::Logger& logger) {
  if (auto* n = std::get_if<NodePtr>(&d.v)) {
    // The node itself is returned, not a copy, so a list that links it changes the caller's
    // object.
    if (*n) return *n;
    return unexpected(d);
  }
  if (auto* e = std::get_if<ExecutablePtr>(&d.v)) {
    if (*e) return core::WrapExecutable(*e);
    return unexpected(d);
  }
  if (auto* l = std::get_if<DescList>(&d.v)) return parseList(*l, logger);
  // The tag is not checked here: a chain naming an unregistered plugin builds, and fails when a
  // query reaches it.
  if (auto* s = std::get_if<std::string>(&d.v)) return core::WrapExecutable(std::make_shared<RefExecPluginNode>(*s));
  if (auto* y = std::get_if<YAML::Node>(&d.v)) {
    if (y->IsSequence()) return parseYAMLList(*y, logger);
    if (y->IsScalar()) return core::WrapExecutable(std::make_shared<RefExecPluginNode>(y->Scalar()));
    if (y->IsMap() && textKeys(*y)) return parseSection(*y, logger);
  }
  // Reached by matchers, absent values, YAML nulls and mappings with a key that is not a scalar.
  return unexpected(d);
}

asio::awaitable<Error> RefExecPluginNode::Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) {
  auto p = core::GetPlugin(tag_);
  if (!p) co_return base::Errorf("plugin [{}] is not registered", tag_);
  co_return co_await p->Exec(ctx, qctx, next);
}

}  // namespace tarnwick::seq
