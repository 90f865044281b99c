// Reloading on SIGHUP: the configuration file is read again over the command line's options, the
// chain is built anew from it and every file it names, on a thread of its own, and swapped in on
// each serving thread (server::ChainSlots). A failure anywhere keeps the running chain.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/options.h"
#include "app/serve.h"
#include "base/error.h"
#include "core/chain.h"
#include "server/chain_slots.h"

namespace tarnwick::app {

// Where a reload starts from: the options the command line alone gives, and the configuration
// file's path as start-up read it (absolute; empty: none).
struct ReloadSource {
  Opt cli;
  std::string configFile;
};

// The source for a process started with argv from directory startDir (the working directory
// before start-up changed it).
ReloadSource MakeReloadSource(int argc, const char* const* argv, const std::string& startDir);

// Gives each serving thread i a pin of next (made here, off the serving threads) by posting it to
// exs[i], where it replaces the thread's current one. Returns false when some thread has not taken
// it within wait (it still will, once it runs its queue).
bool SwapChain(server::ChainSlots& slots, std::span<const boost::asio::any_io_executor> exs, const core::NodePtr& next,
               const std::function<void(core::NodePtr)>& release, std::chrono::milliseconds wait);

// Settings a running process cannot change: each that next changes is logged ("... needs a
// restart; keeping ...") and set back to running's value.
void KeepRestartSettings(const Opt& running, Opt& next);

// Whether the cache built from next would be the one built from running (size, lazy mode, Redis).
bool SameCacheSettings(const Opt& running, const Opt& next);

class Reloader {
 public:
  // serving is what startServing returned for running, built with Release() as its release hook
  // (or empty, then given to Adopt before Start).
  Reloader(ReloadSource src, Opt running, Serving serving);
  void Adopt(Serving serving) { serving_ = std::move(serving); }

  // The hook to make every pin with: hands a retired chain to this reloader's thread.
  std::function<void(core::NodePtr)> Release();

  // Asks the reload thread for one reload (requests that come while one runs make one more).
  void Request();

  // Starts the reload thread; it serves requests and frees retired chains for the rest of the
  // process.
  void Start();

  // One reload on the calling thread: read, build and swap. Logs "configuration reloaded" or the
  // failure, which it also returns; the running chain keeps serving on failure.
  base::Error Reload();

  // Frees the chains released so far; true when any was.
  bool Reap();

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool requested = false;
    std::vector<core::NodePtr> released;
  };
  struct Retired {
    std::weak_ptr<core::ExecutableChainNode> entry;
    cache::BackendPtr cache;  // closed once the chain is gone: the new chain has another
  };

  base::Error reload();
  void loop();

  ReloadSource src_;
  Opt running_;
  Serving serving_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<Retired> retired_;
};

}  // namespace tarnwick::app
