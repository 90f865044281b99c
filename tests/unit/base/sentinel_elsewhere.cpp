// A second translation unit for the sentinel test: it must get the very same error.
#include "base/error.h"

namespace tarnwick::base {

const Error& SentinelFromElsewhere() { return Sentinel<"sentinel under test">(); }

}  // namespace tarnwick::base
