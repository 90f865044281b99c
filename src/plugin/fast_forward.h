// The forward step: answers a query by asking one group of upstream servers in parallel and
// stores the chosen response in the query's Context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/chain.h"
#include "core/metrics.h"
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

// Adapts a factory upstream to the bundle, and counts its exchanges in the series of its address
// while metrics are served.
class upstreamWrapper : public upstream::bundled::Member {
 public:
  upstreamWrapper(std::string address, bool trusted, upstream::UpstreamPtr u)
      : address_(std::move(address)), trusted_(trusted), u_(std::move(u)), series_(core::UpstreamSeries(address_)) {}
  const std::string& Address() const override { return address_; }
  bool Trusted() const override { return trusted_; }
  asio::awaitable<base::Result<dns::MsgPtr>> Exchange(const base::CancellationPtr& ctx, const dns::Msg& q) override {
    if (!timedByStep_ && core::UpstreamTiming()) return timedExchange(ctx, q);
    return u_->ExchangeContext(ctx, q);
  }
  // Counts one ended exchange that began at start, on the calling thread.
  void Count(const base::Result<dns::MsgPtr>& r, std::chrono::steady_clock::time_point start) const;
  // The forward step that has this upstream alone times it in its own frame, which awaits the
  // exchange anyway; a frame here would cost each query more.
  void TimedByStep() { timedByStep_ = true; }

 private:
  asio::awaitable<base::Result<dns::MsgPtr>> timedExchange(const base::CancellationPtr& ctx, const dns::Msg& q);

  std::string address_;
  bool trusted_;
  upstream::UpstreamPtr u_;
  std::uint32_t series_;
  bool timedByStep_ = false;
};

// The kind of a failed exchange; none for one cut short because another answer won or the client
// went away (not the upstream's failure).
std::optional<core::UpstreamError> ClassifyUpstreamError(const base::Error& err);
// Counts one ended exchange with the upstream of series that began at start, on the calling thread.
void CountUpstreamExchange(std::uint32_t series, const base::Result<dns::MsgPtr>& r,
                           std::chrono::steady_clock::time_point start);

class fastForward : public core::BP, public core::Executable {
 public:
  fastForward(core::BP bp, Args args) : core::BP(std::move(bp)), args_(std::move(args)) {}

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                    const core::NodePtr& next) override;
  // Closes every upstream built by the factory; their errors are ignored.
  base::Error Shutdown() override;

  const std::shared_ptr<upstream::bundled::BundledUpstream>& Bundle() const { return upstreamBundle_; }
  // Whom its answers are counted as made by (the split marks its two sides).
  void CountAnswersAs(core::AnsweredBy by) { answeredBy_ = by; }

 private:
  friend base::Result<std::shared_ptr<fastForward>> newFastForward(std::span<const asio::any_io_executor>, core::BP,
                                                                   const Args&);

  Args args_;
  std::shared_ptr<upstream::bundled::BundledUpstream> upstreamBundle_;
  // Set once the bundle is built: its one member when it has one, counted here (see TimedByStep).
  void timeLoneUpstream();

  std::vector<upstream::UpstreamPtr> trackedUpstream_;
  core::AnsweredBy answeredBy_ = core::AnsweredBy::Upstream;
  upstreamWrapper* lone_ = nullptr;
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
