// Start-up of the serving process in two parts: building the chain, which reads every file the
// options name but opens no socket (what --check-config runs), and opening the sockets and
// starting the servers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/options.h"
#include "base/error.h"
#include "core/chain.h"
#include "server/chain_slots.h"

namespace tarnwick::app {

// Registers the plugin types (once per process) and builds the chain from opt: reads the hosts,
// blacklist, domain and IP lists and geo data, makes the upstreams (which dial only when asked)
// and the cache. Opens no socket and starts no thread. state as for initEntry.
base::Result<core::NodePtr> buildChain(const Opt& opt, std::span<const boost::asio::any_io_executor> exs,
                                       ChainState* state);

// The server address's form: a port, and an empty host, an IP address or a host name. Nothing is
// bound and no name is looked up.
base::Error checkListenAddress(const std::string& addr);

// --check-config: builds the chain and checks the server address as start-up would, then prints
// "configuration ok" to stdout and exits 0; a failure logs the fatal line start-up would and exits 1.
[[noreturn]] void checkConfig(const Opt& opt);

// What serves now: the chain in use, the per-thread slots the handler reads it from, and the
// serving threads' executors (exs[i] runs thread i).
struct Serving {
  core::NodePtr entry;
  ChainState state;
  std::shared_ptr<server::ChainSlots> chains;
  std::vector<boost::asio::any_io_executor> exs;
};

// Builds the chain, opens the UDP socket(s) and the TCP listener on the server address and starts
// serving them. ios holds one io_context per serving thread: each gets its own UDP socket and its
// own upstream connections; TCP is served on the first. Every failure is fatal. Returns once the
// serving tasks have started. release, when set, gets the chain when a reload has retired it and
// its last query has ended (see server::ChainSlots).
Serving startServing(const Opt& opt, std::span<boost::asio::io_context* const> ios,
                     const std::function<void(core::NodePtr)>& release = nullptr);

}  // namespace tarnwick::app
