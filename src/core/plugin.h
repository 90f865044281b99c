// The base of every configurable step ("plugin"), the wrapper that logs around it, and the
// process-wide registry of plugin types and instances.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/chain.h"
#include "log/log.h"

namespace tarnwick::core {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual base::Error Shutdown() = 0;
  virtual const std::string& Tag() const = 0;
  virtual const std::string& Type() const = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

// Offered by plugins that log through a logger of their own.
class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  virtual const log::Logger& L() const = 0;
};

// The base plugin record: tag, type and a logger named after the tag. Plugins derive from it.
class BP : public Plugin, public LoggerProvider {
 public:
  BP(std::string tag, std::string typ);

  base::Error Shutdown() override { return {}; }
  const std::string& Tag() const override { return tag_; }
  const std::string& Type() const override { return typ_; }
  const log::Logger& L() const override { return l_; }
  // The same logger, used through its printf-style calls (Infof, ...).
  const log::Logger& S() const { return l_; }

 private:
  std::string tag_;
  std::string typ_;
  log::Logger l_;
};

BP NewBP(std::string tag, std::string typ);

// An error raised inside a plugin, with the plugin's tag in front: "<tag>: <inner>". Is() and
// Unwrap() see the inner error.
base::Error NewPluginError(std::string_view tag, const base::Error& err);

// A registered plugin together with what it can do.
class PluginWrapper final : public Plugin, public Executable, public Matcher {
 public:
  explicit PluginWrapper(PluginPtr p);

  base::Error Shutdown() override { return p_->Shutdown(); }
  const std::string& Tag() const override { return p_->Tag(); }
  const std::string& Type() const override { return p_->Type(); }

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, Context& qctx, const NodePtr& next) override;
  asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr& ctx, Context& qctx) override;

  const PluginPtr& GetPlugin() const { return p_; }

 private:
  const log::Logger& logger() const { return l_ ? *l_ : log::L(); }

  PluginPtr p_;
  const log::Logger* l_ = nullptr;
  Executable* e_ = nullptr;
  Matcher* m_ = nullptr;
};
using PluginWrapperPtr = std::shared_ptr<PluginWrapper>;

std::shared_ptr<PluginWrapper> NewPluginWrapper(PluginPtr p);

// A plugin type's settings record, filled from the plugin's YAML settings.
class PluginArgs {
 public:
  virtual ~PluginArgs() = default;
  virtual base::Error Decode(const YAML::Node& settings) = 0;
};
using PluginArgsPtr = std::shared_ptr<PluginArgs>;

using NewPluginFunc = std::function<base::Result<PluginPtr>(BP bp, const PluginArgsPtr& args)>;
using NewArgsFunc = std::function<PluginArgsPtr()>;

struct TypeInfo {
  NewPluginFunc NewPlugin;
  NewArgsFunc NewArgs;
};

// Registers a plugin type; a name registered twice is fatal ("duplicate plugin type [name]").
void RegInitFunc(const std::string& typ, NewPluginFunc newPlugin, NewArgsFunc newArgs);
// The registered type, or nullopt.
std::optional<TypeInfo> GetTypeInfo(std::string_view typ);

// Registers an instance under its tag; false (and nothing changes) when the tag is taken.
bool RegPlugin(const PluginPtr& p);
// RegPlugin, where a taken tag is fatal ("tag [tag] has already been registered").
void MustRegPlugin(const PluginPtr& p);
// The instance registered under tag, or null.
PluginWrapperPtr GetPlugin(std::string_view tag);

}  // namespace tarnwick::core
