/*
 * Runs plugins through a wrapper that logs and puts their tag on errors, and keeps the
 * process-wide tables of plugin types and instances. RegPlugin wraps an instance and stores it
 * under its tag; GetPlugin hands out that wrapper, whose Exec and Match forward to the plugin.
 * Each table has its own lock, shared for lookups and exclusive for registration.
 */
#include "core/plugin.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace tarnwick::core {

// The logger is built from the member tag_, as the parameter has been moved from by then; this
// needs tag_ declared before l_.
BP::BP(std::string tag, std::string typ) : tag_(std::move(tag)), typ_(std::move(typ)), l_(log::NewPluginLogger(tag_)) {}

BP NewBP(std::string tag, std::string typ) { return BP(std::move(tag), std::move(typ)); }

base::Error NewPluginError(std::string_view tag, const base::Error& err) { return base::Wrapf(err, "{}: ", tag); }

// Capabilities are looked up once, and a failed cast leaves null. The raw pointers point into the
// object p_ owns, so p_ must not be replaced alone.
PluginWrapper::PluginWrapper(PluginPtr p) : p_(std::move(p)) {
  if (auto* lp = dynamic_cast<LoggerProvider*>(p_.get())) l_ = &lp->L();
  e_ = dynamic_cast<Executable*>(p_.get());
  m_ = dynamic_cast<Matcher*>(p_.get());
}

std::shared_ptr<PluginWrapper> NewPluginWrapper(PluginPtr p) { return std::make_shared<PluginWrapper>(std::move(p)); }

asio::awaitable<base::Error> PluginWrapper::Exec(const base::CancellationPtr& ctx, Context& qctx, const NodePtr& next) {
  logger().Debug("executing plugin", {qctx.InfoField(), log::String("tag", Tag())});
  base::Error err;
  // A null ctx counts as not cancelled.
  if (ctx && ctx->Done()) {
    err = ctx->Err();
  } else if (e_) {
    err = co_await e_->Exec(ctx, qctx, next);
  } else {
    err = base::Errorf("plugin tag: {}, type: {} is not an ESExecutable nor Executable", Tag(), Type());
  }
  // Tags stack up: an error passed on from wrapper "a" by plugin "b" reads "b: a: ...".
  if (err) co_return NewPluginError(Tag(), err);
  co_return base::Error{};
}

asio::awaitable<base::Result<bool>> PluginWrapper::Match(const base::CancellationPtr& ctx, Context& qctx) {
  base::Result<bool> r = false;
  if (ctx && ctx->Done()) {
    r = base::Fail(ctx->Err());
  } else if (m_) {
    r = co_await m_->Match(ctx, qctx);
  } else {
    r = base::Fail(base::Errorf("plugin tag: {}, type: {} is not a Matcher", Tag(), Type()));
  }
  if (!r) co_return base::Fail(NewPluginError(Tag(), r.error()));
  logger().Debug("matching query context", {qctx.InfoField(), log::String("tag", Tag()), log::Bool("result", *r)});
  co_return *r;
}

namespace {

struct Registry {
  std::shared_mutex typesMu;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, TypeInfo, std::less<>> types;
  std::shared_mutex pluginsMu;
  std::map<std::string, PluginWrapperPtr, std::less<>> plugins;
};

// Built on first use, so registrations from static initialisers work in whatever order they run.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegInitFunc(const std::string& typ, NewPluginFunc newPlugin, NewArgsFunc newArgs) {
  auto& r = registry();
  bool duplicate = false;
  {
    std::unique_lock lk(r.typesMu);
    duplicate = !r.types.try_emplace(typ, TypeInfo{std::move(newPlugin), std::move(newArgs)}).second;
  }
  // Logged outside the lock: the fatal path ends the process.
  if (duplicate) log::Fatal(fmt::format("duplicate plugin type [{}]", typ));
}

std::optional<TypeInfo> GetTypeInfo(std::string_view typ) {
  auto& r = registry();
  std::shared_lock lk(r.typesMu);
  auto it = r.types.find(typ);
  if (it == r.types.end()) return std::nullopt;
  // Copied while the lock is still held.
  return it->second;
}

bool RegPlugin(const PluginPtr& p) {
  auto& r = registry();
  auto w = NewPluginWrapper(p);
  std::unique_lock lk(r.pluginsMu);
  return r.plugins.try_emplace(p->Tag(), std::move(w)).second;
}

void MustRegPlugin(const PluginPtr& p) {
  if (!RegPlugin(p)) log::Fatal(fmt::format("tag [{}] has already been registered", p->Tag()));
}

PluginWrapperPtr GetPlugin(std::string_view tag) {
  auto& r = registry();
  std::shared_lock lk(r.pluginsMu);
  auto it = r.plugins.find(tag);
  if (it == r.plugins.end()) return nullptr;
  return it->second;
}

}  // namespace tarnwick::core
