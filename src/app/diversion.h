// The local/remote split used when no single upstream group is configured: names on the local or
// remote domain list go to their group, and with a local IP list the other address queries race
// both groups, the local answer winning only with a local address inside the latency window.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <span>

#include "app/options.h"
#include "base/error.h"
#include "seq/seq.h"

namespace tarnwick::app {

// Builds the two forward steps, loads the lists and appends the nodes of the chosen mode to steps.
// exs[i] is the executor of serving thread i.
base::Error initDiversion(const Opt& opt, std::span<const boost::asio::any_io_executor> exs, seq::DescList& steps);

}  // namespace tarnwick::app
