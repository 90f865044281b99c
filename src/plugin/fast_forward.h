// The forward step: answers a query by asking one group of upstream servers in parallel and
// stores the chosen response in the query's Context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/chain.h"
#include "core/plugin.h"
#include "core/weak_decode.h"
#include "upstream/bundled.h"
#include "upstream/upstream.h"

namespace tarnwick::plugin {

namespace asio = boost::asio;

inline constexpr const char* kFastForwardType = "fast_forward";

struct UpstreamConfig {
  std::string Addr;  // required; "udpme://host[:port]" selects the EDNS0-only UDP kind
  std::string DialAddr;
  bool Trusted = false;  // the first entry is trusted whatever this says
  std::string Socks5;
  int SoMark = 0;
  int IdleTimeout = 0;  // seconds; negative: a connection per query (TCP, TLS)
  int MaxConns = 0;
  bool EnablePipeline = false;
  bool EnableHTTP3 = false;
  bool InsecureSkipVerify = false;

  static const core::FieldTable<UpstreamConfig>& Fields();
};

struct Args : core::PluginArgs {
  std::vector<UpstreamConfig> Upstream;
  int Timeout = 0;              // no effect; a non-zero value only warns
  std::vector<std::string> CA;  // PEM files replacing the system roots

  static const core::FieldTable<Args>& Fields();
  base::Error Decode(const YAML::Node& settings) override { return core::WeakDecode(settings, *this); }
};

// Adapts a factory upstream to the bundle.
class upstreamWrapper : public upstream::bundled::Member {
 public:
  upstreamWrapper(std::string address, bool trusted, upstream::UpstreamPtr u)
      : address_(std::move(address)), trusted_(trusted), u_(std::move(u)) {}
  const std::string& Address() const override { return address_; }
  bool Trusted() const override { return trusted_; }
  asio::awaitable<base::Result<dns::MsgPtr>> Exchange(const base::CancellationPtr& ctx, const dns::Msg& q) override {
    return u_->ExchangeContext(ctx, q);
  }

 private:
  std::string address_;
  bool trusted_;
  upstream::UpstreamPtr u_;
};

class fastForward : public core::BP, public core::Executable {
 public:
  fastForward(core::BP bp, Args args) : core::BP(std::move(bp)), args_(std::move(args)) {}

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                    const core::NodePtr& next) override;
  // Closes every upstream built by the factory; their errors are ignored.
  base::Error Shutdown() override;

  const std::shared_ptr<upstream::bundled::BundledUpstream>& Bundle() const { return upstreamBundle_; }

 private:
  friend base::Result<std::shared_ptr<fastForward>> newFastForward(std::span<const asio::any_io_executor>, core::BP,
                                                                   const Args&);

  Args args_;
  std::shared_ptr<upstream::bundled::BundledUpstream> upstreamBundle_;
  std::vector<upstream::UpstreamPtr> trackedUpstream_;
};

// Upstream tasks run on ex.
base::Result<std::shared_ptr<fastForward>> newFastForward(asio::any_io_executor ex, core::BP bp, const Args& args);
// Queries come from the serving threads, exs[i] being the executor of serving thread i; each
// upstream keeps one connection pool for all of them (UDP sockets per thread).
base::Result<std::shared_ptr<fastForward>> newFastForward(std::span<const asio::any_io_executor> exs, core::BP bp,
                                                          const Args& args);

// Registers the plugin type "fast_forward"; its upstreams run on ex (or serve every serving thread).
// Called once at start-up.
void RegisterFastForward(asio::any_io_executor ex);
void RegisterFastForward(std::vector<asio::any_io_executor> exs);

}  // namespace tarnwick::plugin
