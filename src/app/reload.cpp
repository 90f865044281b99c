/*
 * Applies a changed configuration to the running server by building a new chain and handing it to
 * the serving threads. Request only sets a flag; the thread begun by Start wakes, rebuilds the
 * options from the command line and the file, and swaps the chain in. Old chains return through
 * the Release callback to a queue, which Reap empties on that same thread. The mutex in shared_
 * guards the flag and the queue alone; running_, serving_ and retired_ are used without a lock, so
 * Reload and Reap must not run on two threads at once.
 */
#include "app/reload.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/log.h"

namespace tarnwick::app {

namespace asio = boost::asio;

namespace {

// How long a reload waits for the serving threads to take the new chain before it says so.
constexpr std::chrono::seconds kSwapWait{10};

// Formats a setting for the restart warning: texts in quotes, lists as [a, b].
template <typename T>
std::string valueText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + v + "\"";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    for (const auto& e : v) {
      if (out.size() > 1) out += ", ";
      out += e;
    }
    return out + "]";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}

// Puts the running value back into next. Since next becomes running_ after the swap, a value left
// in would pass for one in force, and the following reload would no longer warn about it.
template <typename T>
void keep(const char* key, T Opt::*m, const Opt& running, Opt& next) {
  if (next.*m == running.*m) return;
  log::L().Warnf("{} needs a restart; keeping {}", key, valueText(running.*m));
  next.*m = running.*m;
}

}  // namespace

// startDir must be the directory from before start-up changed it. src.cli holds the command line's
// values alone, so that a key later removed from the file falls back to its flag or default.
ReloadSource MakeReloadSource(int argc, const char* const* argv, const std::string& startDir) {
  ReloadSource src;
  // It parsed once already, at start-up, so it parses again.
  (void)ParseCommandLine(argc, argv, src.cli);
  if (!src.cli.ConfigFile.empty()) {
    // Start-up read the file after the command line's directory change: the same directory here.
    std::filesystem::path dir = startDir;
    // CD2Exe goes before WorkingDir, as in ChangeWorkingDir.
    if (src.cli.CD2Exe) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (!ec) dir = exe.parent_path();
    } else if (!src.cli.WorkingDir.empty()) {
      dir /= src.cli.WorkingDir;
    }
    // With startDir /a, "--dir b" and "--config c.yaml" this gives /a/b/c.yaml; an absolute path
    // on the right of / replaces the left side, so absolute settings hold as given.
    src.configFile = (dir / src.cli.ConfigFile).lexically_normal().string();
  }
  return src;
}

// Runs before the cache comparison and the chain build, so both work with the values kept.
void KeepRestartSettings(const Opt& running, Opt& next) {
  // The sockets, the threads, the working directory and the log file are set up once; the
  // networks allowed, the rate and the metrics endpoint are the server's own, set when it starts.
  keep("server_addr", &Opt::ServerAddr, running, next);
  keep("threads", &Opt::Threads, running, next);
  keep("working_dir", &Opt::WorkingDir, running, next);
  keep("cd2exe", &Opt::CD2Exe, running, next);
  keep("log_file", &Opt::LogFile, running, next);
  keep("allow", &Opt::Allow, running, next);
  keep("client_qps", &Opt::ClientQPS, running, next);
  keep("metrics", &Opt::Metrics, running, next);
}

// Decides whether the running cache backend is carried over. The CA files count only when Redis is
// in use; without it a change of CA keeps the cache.
bool SameCacheSettings(const Opt& running, const Opt& next) {
  return running.CacheSize == next.CacheSize && running.LazyCacheTTL == next.LazyCacheTTL &&
         running.LazyCacheReplyTTL == next.LazyCacheReplyTTL && running.RedisCache == next.RedisCache &&
         running.RedisLocalCache == next.RedisLocalCache && (next.RedisCache.empty() || running.CA == next.CA);
}

// Returns false if some thread has not taken its pin within wait. The posted tasks stay queued and
// still run later, so slots must outlive them. An empty exs returns true at once.
bool SwapChain(server::ChainSlots& slots, std::span<const asio::any_io_executor> exs, const core::NodePtr& next,
               const std::function<void(core::NodePtr)>& release, std::chrono::milliseconds wait) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  // Shared with the tasks, because a late one still uses it after a timed-out call has returned.
  auto done = std::make_shared<Done>();
  done->left = exs.size();
  for (std::size_t i = 0; i < exs.size(); ++i) {
    // Each slot is set by a task on its own executor, with a pin of its own; mutable lets the task
    // move that pin out.
    asio::post(exs[i], [&slots, i, pin = server::ChainSlots::MakePin(next, release), done]() mutable {
      // The old pin goes here unless a query still holds it; its chain goes to release either way.
      slots.Set(i, std::move(pin));
      std::lock_guard lk(done->m);
      if (--done->left == 0) done->cv.notify_all();
    });
  }
  std::unique_lock lk(done->m);
  // The predicate also covers tasks that finish before the wait begins.
  return done->cv.wait_for(lk, wait, [&] { return done->left == 0; });
}

Reloader::Reloader(ReloadSource src, Opt running, Serving serving)
    : src_(std::move(src)), running_(std::move(running)), serving_(std::move(serving)) {}

// Called wherever a pin is dropped, so it only queues the chain and wakes the loop. It captures
// shared_ and not this.
std::function<void(core::NodePtr)> Reloader::Release() {
  return [s = shared_](core::NodePtr n) {
    {
      std::lock_guard lk(s->m);
      s->released.push_back(std::move(n));
    }
    s->cv.notify_one();
  };
}

// Requests made before the loop wakes merge into one reload.
void Reloader::Request() {
  {
    std::lock_guard lk(shared_->m);
    shared_->requested = true;
  }
  shared_->cv.notify_one();
}

// The thread is detached and loop never returns, so the Reloader must live as long as the process.
// A second call would start a second loop on the same unlocked state.
void Reloader::Start() {
  std::thread([this] { loop(); }).detach();
}

void Reloader::loop() {
  for (;;) {
    bool doReload = false;
    {
      std::unique_lock lk(shared_->m);
      shared_->cv.wait(lk, [&] { return shared_->requested || !shared_->released.empty(); });
      // Cleared before the reload starts, so a request made during it causes another one.
      doReload = std::exchange(shared_->requested, false);
    }
    Reap();
    if (doReload) {
      (void)Reload();
      // Frees chains that came back during the swap without waiting for the next wake-up.
      Reap();
    }
  }
}

bool Reloader::Reap() {
  std::vector<core::NodePtr> gone;
  {
    std::lock_guard lk(shared_->m);
    // Swapped out so that chains are destroyed without the lock; otherwise a serving thread in the
    // Release callback would wait for it.
    gone.swap(shared_->released);
  }
  if (gone.empty()) return false;
  gone.clear();  // the last reference to a retired chain frees it here, away from the serving threads
  // Must follow the clear above, which is what lets an entry expire. A chain still held by a query
  // stays listed for a later call.
  std::erase_if(retired_, [](Retired& r) {
    if (!r.entry.expired()) return false;
    // A Redis client would otherwise keep reconnecting for a cache no chain uses.
    if (r.cache) r.cache->Close();
    return true;
  });
  // Gives the freed heap pages back to the system.
  malloc_trim(0);
  return true;
}

base::Error Reloader::Reload() {
  auto err = reload();
  if (err) {
    log::L().Errorf("reload failed, keeping the running configuration: {}", err);
  } else {
    log::L().Info("configuration reloaded");
  }
  return err;
}

// Every error return comes before SwapChain, so a failure leaves the running chain and options in
// place.
base::Error Reloader::reload() {
  // Starts from the command line, not from running_, so a deleted key does not linger.
  Opt next = src_.cli;
  if (!src_.configFile.empty()) {
    auto data = ReadConfigFile(src_.configFile);
    if (!data) return base::Wrapf(data.error(), "failed to load configuration file: ");
    std::vector<std::string> unknown;
    if (auto err = DecodeConfig(*data, next, &unknown)) return base::Wrapf(err, "failed to parse configuration file: ");
    for (const auto& key : unknown) log::L().Warnf("unknown key \"{}\" in the configuration file is ignored", key);
  }
  if (auto err = CheckOptions(next)) return base::Wrapf(err, "invalid configuration: ");
  for (const auto& w : OptionWarnings(next)) log::L().Warn(w);
  KeepRestartSettings(running_, next);

  ChainState state;
  const bool keepCache = SameCacheSettings(running_, next);
  if (keepCache) state.cacheBackend = serving_.state.cacheBackend;
  auto entry = buildChain(next, serving_.exs, &state);
  if (!entry) return base::Wrapf(entry.error(), "failed to init entry, ");

  // A timeout is no failure: the swap is already posted and cannot be taken back, so the new state
  // is recorded all the same.
  if (!SwapChain(*serving_.chains, serving_.exs, *entry, Release(), kSwapWait)) {
    log::L().Warn("a serving thread has not taken the new configuration yet; it will when it runs again");
  }
  log::SetLevel(next.Debug ? log::Level::Debug : log::Level::Info);
  // Recorded before serving_ is overwritten. The cache is noted only if the new chain does not
  // share it, since Reap closes what it finds here.
  Retired old{serving_.entry, nullptr};
  if (serving_.state.cacheBackend && serving_.state.cacheBackend != state.cacheBackend) {
    old.cache = serving_.state.cacheBackend;
  }
  retired_.push_back(std::move(old));
  serving_.entry = std::move(*entry);
  serving_.state = std::move(state);
  running_ = std::move(next);
  return {};
}

}  // namespace tarnwick::app
