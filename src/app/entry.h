// Turns the settled options into the processing chain every query runs through.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/error.h"
#include "cache/backend.h"
#include "core/chain.h"
#include "plugin/fast_forward.h"

namespace tarnwick::app {

// An upstream text (address or URL with the query options "netaddr", "socks5", "enable_http3",
// "enable_pipeline", "keepalive", "max_conns") as the forward step's upstream settings.
base::Result<plugin::UpstreamConfig> parseFastUpstream(const std::string& text, const Opt& opt);
// One forward step's settings from a list of upstream texts; the first one is trusted.
base::Result<plugin::Args> initFastForwardArgs(const std::vector<std::string>& upstreams, const Opt& opt);

// What a chain shares with the one it replaces: the cache backend, when set, is taken as the
// cache's (its entries survive); after a build it is the backend of the new chain (null without a
// cache).
struct ChainState {
  cache::BackendPtr cacheBackend;
};

// The chain's first node: forwarding, then the TTL clamp.
// exs[i] is the executor of serving thread i; each upstream keeps one connection pool for all.
// Reads every file the options name; opens no socket and starts no thread.
base::Result<core::NodePtr> initEntry(const Opt& opt, std::span<const boost::asio::any_io_executor> exs,
                                      ChainState* state);
inline base::Result<core::NodePtr> initEntry(const Opt& opt, std::span<const boost::asio::any_io_executor> exs) {
  return initEntry(opt, exs, nullptr);
}
inline base::Result<core::NodePtr> initEntry(const Opt& opt, boost::asio::any_io_executor ex) {
  const boost::asio::any_io_executor one[] = {std::move(ex)};
  return initEntry(opt, one);
}

}  // namespace tarnwick::app
