// Building chains from descriptions, the conditional node and the matcher expressions driving it.
//
// A description is either ready step objects, as the program's own assembly passes them, or plain
// values read from YAML: lists, texts naming registered plugins, and mappings describing sections.
//
//   seq::DescList steps{hostsStep, forward, ttl};
//   auto first = seq::ParseExecutableNode(seq::Desc(std::move(steps)), log::L());
#pragma once

#include <yaml-cpp/yaml.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/chain.h"
#include "core/weak_decode.h"
#include "log/log.h"

namespace tarnwick::seq {

namespace asio = boost::asio;
using base::CancellationPtr;
using base::Error;
using base::Result;
using core::Context;
using core::ExecutablePtr;
using core::MatcherPtr;
using core::NodePtr;

struct Desc;
using DescList = std::vector<Desc>;

// One chain description (or matcher expression). Empty means absent.
struct Desc {
  using Value = std::variant<std::monostate, NodePtr, ExecutablePtr, MatcherPtr, DescList, std::string, YAML::Node>;

  Desc() = default;
  Desc(NodePtr n) : v(std::move(n)) {}
  Desc(ExecutablePtr e) : v(std::move(e)) {}
  Desc(MatcherPtr m) : v(std::move(m)) {}
  Desc(DescList l) : v(std::move(l)) {}
  Desc(std::string s) : v(std::move(s)) {}
  Desc(const char* s) : v(std::string(s)) {}
  Desc(YAML::Node n) : v(std::move(n)) {}
  // Concrete steps and matchers: a chain node stays a node, a plain step a step.
  template <typename T>
  requires std::derived_from<T, core::ExecutableChainNode> Desc(std::shared_ptr<T> p) : v(NodePtr(std::move(p))) {}
  template <typename T>
  requires(std::derived_from<T, core::Executable> && !std::derived_from<T, core::ExecutableChainNode>)
      Desc(std::shared_ptr<T> p)
      : v(ExecutablePtr(std::move(p))) {}
  template <typename T>
  requires(std::derived_from<T, core::Matcher> && !std::derived_from<T, core::Executable>) Desc(std::shared_ptr<T> p)
      : v(MatcherPtr(std::move(p))) {}

  // False for an empty description and for a YAML null.
  bool Present() const;

  Value v;
};

// YAML values are kept as they are and parsed when the chain is built.
Error WeakConvert(const YAML::Node& n, Desc& out);

// Turns a description into linked chain nodes; an empty list gives no node and no error. The
// logger goes to the racing nodes the description creates.
Result<NodePtr> ParseExecutableNode(const Desc& d, const log::Logger& logger);

// Runs the plugin registered under a tag, looked up at every call.
class RefExecPluginNode final : public core::Executable {
 public:
  explicit RefExecPluginNode(std::string tag) : tag_(std::move(tag)) {}
  asio::awaitable<Error> Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) override;
  const std::string& Tag() const { return tag_; }

 private:
  std::string tag_;
};

// Asks the plugin registered under a tag, looked up at every call.
class RefMatcherPluginNode final : public core::Matcher {
 public:
  explicit RefMatcherPluginNode(std::string tag) : tag_(std::move(tag)) {}
  asio::awaitable<Result<bool>> Match(const CancellationPtr& ctx, Context& qctx) override;
  const std::string& Tag() const { return tag_; }

 private:
  std::string tag_;
};

// The opposite of m; an error of m is returned with false.
class NagativeMatcher final : public core::Matcher {
 public:
  explicit NagativeMatcher(MatcherPtr m) : m_(std::move(m)) {}
  asio::awaitable<Result<bool>> Match(const CancellationPtr& ctx, Context& qctx) override;
  const MatcherPtr& Inner() const { return m_; }

 private:
  MatcherPtr m_;
};

// The inner matcher of a negation, or a new negation of m.
MatcherPtr NagateMatcher(const MatcherPtr& m);

// All of the matchers, asked left to right; false at the first false or error. Empty: false.
class BatchMatherAnd final : public core::Matcher {
 public:
  explicit BatchMatherAnd(std::vector<MatcherPtr> ms) : ms_(std::move(ms)) {}
  asio::awaitable<Result<bool>> Match(const CancellationPtr& ctx, Context& qctx) override;

 private:
  std::vector<MatcherPtr> ms_;
};

// Any of the matchers, asked left to right; true at the first true, false at an error. Empty: false.
class BatchMatherOr final : public core::Matcher {
 public:
  explicit BatchMatherOr(std::vector<MatcherPtr> ms) : ms_(std::move(ms)) {}
  asio::awaitable<Result<bool>> Match(const CancellationPtr& ctx, Context& qctx) override;

 private:
  std::vector<MatcherPtr> ms_;
};

enum class MatcherMode { Single, AllOf, AnyOf };
// Builds a matcher from an expression: a matcher, a tag ("!tag" negates), or a list of those.
Result<MatcherPtr> ParseMatcher(const Desc& d, MatcherMode mode);

struct IfNodeConfig {
  Desc If;
  Desc IfAnd;
  Desc Exec;
  Desc ElseExec;
  static const core::FieldTable<IfNodeConfig>& Fields();
};

// Runs one branch or the other by a condition. After a branch the chain goes on with the node
// linked after this one, because linking also links the end of each branch to it.
class IfNode final : public core::ExecutableChainNode {
 public:
  MatcherPtr ConditionMatcher;
  NodePtr ExecutableNode;
  NodePtr ElseExecutableNode;

  asio::awaitable<Error> Exec(const CancellationPtr& ctx, Context& qctx, const NodePtr& next) override;
  void LinkNext(const NodePtr& n) override;
  void LinkPrevious(const NodePtr& p) override;
  const NodePtr& Next() const override { return next_; }
  NodePtr Previous() const override { return prev_.lock(); }

 private:
  std::weak_ptr<core::ExecutableChainNode> prev_;
  NodePtr next_;
};

Result<std::shared_ptr<IfNode>> ParseIfChainNode(const IfNodeConfig& cfg, const log::Logger& logger);

// The name of a description's kind, as error texts show it.
std::string_view TypeName(const Desc& d);

}  // namespace tarnwick::seq
