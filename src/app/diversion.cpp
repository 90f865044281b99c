/*
 * Builds a local and a remote forwarder, loads the optional IP and domain lists, and appends one
 * of three shapes to the caller's steps, chosen by which lists are present. A local IP list takes
 * precedence and ends in a fallback node over both forwarders; without it exactly one domain list
 * must be given, and the other side's forwarder becomes the default. Conditional nodes go in front
 * of that last step, so the order of the appends decides which rule wins. A failure part-way can
 * leave earlier nodes in steps, so the caller has to discard the list on error.
 */
#include "app/diversion.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "app/entry.h"
#include "app/lists.h"
#include "app/steps.h"
#include "core/plugin.h"
#include "log/log.h"
#include "matcher/elem.h"
#include "matcher/msg_matcher.h"
#include "matcher/netlist.h"
#include "matcher/netlist_load.h"
#include "plugin/fast_forward.h"
#include "seq/fallback.h"

namespace tarnwick::app {

using base::Error;
namespace mm = matcher::msg_matcher;

namespace {

constexpr std::int64_t kDefaultLocalLatencyMs = 50;

// A conditional node whose branch is step then end: the query leaves the chain there.
base::Result<core::NodePtr> ifThenEnd(core::MatcherPtr cond, const core::ExecutablePtr& step,
                                      const core::ExecutablePtr& endStep) {
  // Without endStep, a query already answered by step would run on into the nodes behind this one
  // and be forwarded again.
  auto branch = seq::ParseExecutableNode(seq::Desc(seq::DescList{step, endStep}), log::L());
  if (!branch) return base::Fail(branch.error());
  auto n = std::make_shared<seq::IfNode>();
  n->ConditionMatcher = std::move(cond);
  n->ExecutableNode = std::move(*branch);
  return core::NodePtr(n);
}

// Gives the latency window in milliseconds. Unset, zero or negative values become 50, and values
// beyond int are capped before the cast: 3000000000 gives 2147483647.
int fastFallbackMs(std::int64_t localLatency) {
  if (localLatency <= 0) return static_cast<int>(kDefaultLocalLatencyMs);
  return static_cast<int>(std::min<std::int64_t>(localLatency, std::numeric_limits<int>::max()));
}

// A query-name matcher over the "local" or "remote" domain files; null when there are none.
base::Result<core::MatcherPtr> qnameMatcher(std::span<const std::string> files, std::string_view which) {
  // No files is a success with a null matcher, not an error; initDiversion picks its mode by
  // testing these pointers.
  if (files.empty()) return core::MatcherPtr{};
  auto m = loadDomainMatcher(files);
  if (!m) return base::Fail(base::Wrapf(m.error(), "failed to load {} domain file, ", which));
  log::S().Infof("{} domain files loaded, total length: {}", which, (*m)->Len());
  return core::MatcherPtr(mm::NewQNameMatcher(*m));
}

}  // namespace

Error initDiversion(const Opt& opt, std::span<const boost::asio::any_io_executor> exs, seq::DescList& steps) {
  // Both groups are required up front because each of the modes below uses both forwarders.
  if (opt.LocalUpstream.empty()) return Error::New("missing local upstream");
  if (opt.RemoteUpstream.empty()) return Error::New("missing remote upstream");

  auto localArgs = initFastForwardArgs(opt.LocalUpstream, opt);
  if (!localArgs) return base::Wrapf(localArgs.error(), "failed to parse local upstream, ");
  auto localFwd = plugin::newFastForward(exs, core::NewBP("local_upstream", plugin::kFastForwardType), *localArgs);
  if (!localFwd) return base::Wrapf(localFwd.error(), "failed to init local upstream, ");

  auto remoteArgs = initFastForwardArgs(opt.RemoteUpstream, opt);
  if (!remoteArgs) return base::Wrapf(remoteArgs.error(), "failed to parse remote upstream, ");
  auto remoteFwd = plugin::newFastForward(exs, core::NewBP("remote_upstream", plugin::kFastForwardType), *remoteArgs);
  if (!remoteFwd) return base::Wrapf(remoteFwd.error(), "failed to init remote upstream, ");

  // Counted apart, so the split's wins show on each side.
  (*localFwd)->CountAnswersAs(core::AnsweredBy::Local);
  (*remoteFwd)->CountAnswersAs(core::AnsweredBy::Remote);

  // Stays null when no IP files are given, which selects the domain-only modes further down.
  core::MatcherPtr localIP;
  if (!opt.LocalIP.empty()) {
    auto l = matcher::netlist::NewList();
    if (auto err = matcher::netlist::BatchLoadFromFiles(*l, opt.LocalIP)) {
      return base::Wrapf(err, "failed to load local ip file, ");
    }
    // Sorted once, after the last file is in and before the matcher gets hold of the list.
    l->Sort();
    log::S().Infof("local ip files loaded, total length: {}", l->Len());
    localIP = mm::NewAAAAAIPMatcher(l);
  }

  auto domains = qnameMatcher(opt.LocalDomain, "local");
  if (!domains) return domains.error();
  core::MatcherPtr localDomain = std::move(*domains);
  domains = qnameMatcher(opt.RemoteDomain, "remote");
  if (!domains) return domains.error();
  core::MatcherPtr remoteDomain = std::move(*domains);

  const core::ExecutablePtr local = *localFwd;
  const core::ExecutablePtr remote = *remoteFwd;
  const core::ExecutablePtr endStep = std::make_shared<end>();
  // Adds one "if cond, forward and stop" rule. The node goes into steps only after its branch was
  // built, so a failing rule adds nothing itself, though rules added before it stay.
  auto append = [&](core::MatcherPtr cond, const core::ExecutablePtr& fwd) -> Error {
    auto n = ifThenEnd(std::move(cond), fwd, endStep);
    if (!n) return n.error();
    steps.emplace_back(*n);
    return {};
  };

  if (localIP) {
    // The local rule is added first, so a name on both lists goes to the local group.
    if (localDomain) {
      if (auto err = append(localDomain, local)) return err;
    }
    if (remoteDomain) {
      if (auto err = append(remoteDomain, remote)) return err;
    }
    // The inverted matcher sends other types, such as MX, straight to the local group: the check
    // against the IP list below needs addresses in the answer.
    auto addressQuery = mm::NewQTypeMatcher(matcher::elem::NewIntMatcher({dns::TypeA, dns::TypeAAAA}));
    if (auto err = append(seq::NagateMatcher(addressQuery), local)) return err;

    // A local answer without a local address is cleared ("dropped") and so counts as a failed
    // primary, which releases the remote answer at once.
    auto dropNonLocal = std::make_shared<seq::IfNode>();
    dropNonLocal->ConditionMatcher = seq::NagateMatcher(localIP);
    dropNonLocal->ExecutableNode = core::WrapExecutable(std::make_shared<dropResponse>());

    seq::FallbackConfig cfg;
    // The order matters: the drop check looks at the answer that local has just produced.
    cfg.Primary = seq::DescList{local, core::NodePtr(dropNonLocal)};
    cfg.Secondary = remote;
    cfg.FastFallback = fastFallbackMs(opt.LocalLatency);
    cfg.AlwaysStandby = true;
    cfg.StatLength = 0;
    cfg.Threshold = 0;
    auto fb = seq::ParseFallbackNode(cfg, log::L());
    if (!fb) return base::Wrapf(fb.error(), "inner err, failed to init fallback node, ");
    steps.emplace_back(core::ExecutablePtr(*fb));
    return {};
  }

  // Names that miss the only list fall through to the other group, whose forwarder is added
  // without a condition.
  if (localDomain && !remoteDomain) {
    if (auto err = append(localDomain, local)) return err;
    steps.emplace_back(remote);
    return {};
  }
  if (remoteDomain && !localDomain) {
    if (auto err = append(remoteDomain, remote)) return err;
    steps.emplace_back(local);
    return {};
  }
  // Reached with both domain lists or neither, and no IP list: nothing then tells which group
  // should take a name that matches no list.
  return Error::New("unsupported diversion mode");
}

}  // namespace tarnwick::app
