// Builds the chain, opens the UDP socket(s) and the TCP listener on the server address and starts
// serving them. ios holds one io_context per serving thread: each gets its own UDP socket and its
// own upstream connections; TCP is served on the first. Every failure is fatal. Returns once the
// serving tasks have started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <span>

#include "app/options.h"

namespace tarnwick::app {

void startServing(const Opt& opt, std::span<boost::asio::io_context* const> ios);

}  // namespace tarnwick::app
