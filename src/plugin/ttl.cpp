#include "plugin/ttl.h"

#include "dns/ttl.h"

namespace tarnwick::plugin {

namespace ttl {

const core::FieldTable<Args>& Args::Fields() {
  static const core::FieldTable<Args> t{
      {"maximum_ttl", &Args::MaximumTTL},
      {"minimal_ttl", &Args::MinimalTTL},
  };
  return t;
}

core::asio::awaitable<base::Error> ttl::Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                             const core::NodePtr& next) {
  if (const dns::MsgPtr& r = qctx.R()) {
    // The maximum first, so a minimum above the maximum wins. Either clamp reads a TTL with its
    // top bit set as 0; without a clamp such a TTL is still sent on as the 0 it means.
    if (args_.MaximumTTL != 0) dns::ApplyMaximumTTL(*r, args_.MaximumTTL);
    if (args_.MinimalTTL != 0) dns::ApplyMinimalTTL(*r, args_.MinimalTTL);
    if (args_.MaximumTTL == 0 && args_.MinimalTTL == 0) dns::NormalizeTTL(*r);
  }
  // Handed through: the clamp needs no wait, so the step costs no coroutine frame.
  return core::ExecChainNode(ctx, qctx, next);
}

std::shared_ptr<ttl> newTTL(core::BP bp, const Args& args) { return std::make_shared<ttl>(std::move(bp), args); }

}  // namespace ttl

void RegisterTTL() {
  core::RegInitFunc(
      "ttl",
      [](core::BP bp, const core::PluginArgsPtr& a) -> base::Result<core::PluginPtr> {
        ttl::Args args;
        if (a) {
          auto* typed = dynamic_cast<const ttl::Args*>(a.get());
          if (!typed) return base::Fail(base::Error::New("ttl: unexpected settings record"));
          args = *typed;
        }
        return core::PluginPtr(ttl::newTTL(std::move(bp), args));
      },
      [] { return std::make_shared<ttl::Args>(); });
}

}  // namespace tarnwick::plugin
