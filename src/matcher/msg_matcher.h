// Query-level predicates built on the name, type and address matchers, for conditional chain
// nodes and for direct tests inside steps. All of them are read-only and take no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/cancel.h"
#include "base/error.h"
#include "core/chain.h"
#include "core/context.h"
#include "dns/msg.h"
#include "matcher/domain.h"
#include "matcher/elem.h"
#include "matcher/netlist.h"

namespace tarnwick::matcher::msg_matcher {

namespace asio = boost::asio;
using DomainMatcherPtr = std::shared_ptr<const domain::Matcher<domain::NoValue>>;

// The presentation form of a wire name ("a.example.", with escapes, "." for the root), written
// into out without allocating; out must hold kMaxNameText bytes. Returns the text.
inline constexpr std::size_t kMaxNameText = 1024;
std::string_view NameText(const dns::Name& n, char* out);

// True when the name of some question of the query matches the domain matcher. The names are
// passed as the message holds them; the matcher normalises them.
class QNameMatcher final : public core::Matcher {
 public:
  explicit QNameMatcher(DomainMatcherPtr m) : domainMatcher_(std::move(m)) {}
  bool MatchMsg(const dns::Msg& m) const;
  asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr& ctx, core::Context& qctx) override;

 private:
  DomainMatcherPtr domainMatcher_;
};
std::shared_ptr<QNameMatcher> NewQNameMatcher(DomainMatcherPtr m);

// True when the type of some question of the query is in the set (the class is not looked at).
class QTypeMatcher final : public core::Matcher {
 public:
  explicit QTypeMatcher(elem::IntMatcherPtr m) : elemMatcher_(std::move(m)) {}
  bool MatchMsg(const dns::Msg& m) const;
  asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr& ctx, core::Context& qctx) override;

 private:
  elem::IntMatcherPtr elemMatcher_;
};
std::shared_ptr<QTypeMatcher> NewQTypeMatcher(elem::IntMatcherPtr m);

// True when some A or AAAA record of the response's answer section lies in the address matcher;
// stops at the first one that does. The address matcher's error ends the walk and is returned.
// A context without a response gives false.
class AAAAAIPMatcher final : public core::Matcher {
 public:
  explicit AAAAAIPMatcher(netlist::MatcherPtr m) : ipMatcher_(std::move(m)) {}
  base::Result<bool> MatchMsg(const dns::Msg& m) const;
  asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr& ctx, core::Context& qctx) override;

 private:
  netlist::MatcherPtr ipMatcher_;
};
std::shared_ptr<AAAAAIPMatcher> NewAAAAAIPMatcher(netlist::MatcherPtr m);

}  // namespace tarnwick::matcher::msg_matcher
