#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "app/options.h"
#include "app/run.h"

#ifdef TARNWICK_WITH_MIMALLOC
#include <mimalloc.h>

#include <cstdlib>

namespace {

// mimalloc keeps the pages its blocks have all left committed for 25 ms, and decommits them only
// when the thread that owns them next allocates or frees after that. Loading the rule lists frees
// most of what it parsed, and a quiet server then has nothing to make the delay pass, so all of it
// stayed resident: the two largest geosite categories on the blacklist added 6.4 MiB against
// 3.0 MiB with glibc. Giving pages back at once brings that to 3.6 MiB (bench/memory.sh) at no
// cost per query: a forwarded query's blocks come and go within pages that stay in use. A value
// set in the environment (MIMALLOC_DECOMMIT_DELAY, or its older name) still wins.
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
  // Lives for the whole process: the serving routine reads it from other threads.
  static const app::Opt opt = app::StartUp(argc, argv);
  app::Dispatch(opt, args, [] { app::run(opt); });
}
