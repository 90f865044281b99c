// Builds the chain, opens the UDP socket and the TCP listener on the server address and starts
// serving them on io. Every failure is fatal. Returns once both serving tasks have started.
#pragma once

#include <boost/asio/io_context.hpp>

#include "app/options.h"

namespace tarnwick::app {

void startServing(const Opt& opt, boost::asio::io_context& io);

}  // namespace tarnwick::app
