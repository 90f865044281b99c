#include <filesystem>
#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "app/options.h"
#include "app/reload.h"
#include "app/run.h"
#include "app/serve.h"

#ifdef TARNWICK_WITH_MIMALLOC
#include <mimalloc.h>

#include <cstdlib>

namespace {

// mimalloc (2.0) keeps a page whose blocks were all freed committed for 25 ms, and decommits it
// only when its segment is next used after that. Loading the rule lists frees most of what it
// parsed, and on a quiet server nothing comes back to it: the two largest geosite categories on
// the blacklist stayed at +6.4 MiB against +2.9 MiB with glibc. Decommitting at once brings that
// to +3.6 to 3.8 MiB (bench/memory.sh) at no cost per query: a forwarded query's blocks come and go
// within pages that stay in use, so a steady load makes no more memory system calls. A delay set
// in the environment still wins (MIMALLOC_DECOMMIT_DELAY; 2.0 ignores MIMALLOC_PURGE_DELAY, the
// name later releases read).
void tuneAllocator() {
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr && std::getenv("MIMALLOC_RESET_DELAY") == nullptr) {
    mi_option_set(mi_option_decommit_delay, 0);
  }
}

}  // namespace
#endif

int main(int argc, char** argv) {
  using namespace tarnwick;
#ifdef TARNWICK_WITH_MIMALLOC
  tuneAllocator();
#endif
  // Before anything can start a thread or write to a closed pipe.
  app::PrepareSignals();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Before start-up changes it: a reload finds the configuration file from here.
  std::error_code ec;
  const std::string startDir = std::filesystem::current_path(ec).string();
  // Lives for the whole process: the serving routine reads it from other threads.
  static const app::Opt opt = app::StartUp(argc, argv);
  if (opt.CheckConfig) app::checkConfig(opt);
  app::Dispatch(opt, args, [reload = app::MakeReloadSource(argc, argv, startDir)] { app::run(opt, reload); });
}
