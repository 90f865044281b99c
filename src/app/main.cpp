#include <string>
#include <vector>

#include "app/lifecycle.h"
#include "app/options.h"
#include "app/run.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  // Before anything can start a thread or write to a closed pipe.
  app::PrepareSignals();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Lives for the whole process: the serving routine reads it from other threads.
  static const app::Opt opt = app::StartUp(argc, argv);
  app::Dispatch(opt, args, [] { app::run(opt); });
}
