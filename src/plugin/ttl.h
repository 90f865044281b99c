// The TTL clamp step: bounds the TTLs of the chain's response to a maximum and a minimum.
#pragma once

#include <cstdint>
#include <memory>

#include "core/chain.h"
#include "core/plugin.h"
#include "core/weak_decode.h"

namespace tarnwick::plugin {

namespace ttl {

struct Args : core::PluginArgs {
  std::uint32_t MaximumTTL = 0;  // 0: no maximum
  std::uint32_t MinimalTTL = 0;  // 0: no minimum

  static const core::FieldTable<Args>& Fields();
  base::Error Decode(const YAML::Node& settings) override { return core::WeakDecode(settings, *this); }
};

class ttl final : public core::BP, public core::Executable {
 public:
  ttl(core::BP bp, const Args& args) : core::BP(std::move(bp)), args_(args) {}

  core::asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                          const core::NodePtr& next) override;
  const Args& GetArgs() const { return args_; }

 private:
  Args args_;
};

std::shared_ptr<ttl> newTTL(core::BP bp, const Args& args);

}  // namespace ttl

// Registers the plugin type "ttl". Called once at start-up.
void RegisterTTL();

}  // namespace tarnwick::plugin
