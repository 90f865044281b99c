// A response writer that keeps what it was asked to send, for tests that serve queries without
// sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "base/error.h"
#include "dns/msg.h"
#include "server/handler.h"

namespace tarnwick::testsupport {

class RecordingWriter : public server::ResponseWriter {
 public:
  std::vector<dns::Msg> sent;
  boost::asio::awaitable<base::Error> Write(dns::Msg& m) override {
    sent.push_back(m);
    co_return base::Error{};
  }
};

}  // namespace tarnwick::testsupport
