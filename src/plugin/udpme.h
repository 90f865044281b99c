// A UDP upstream that only accepts answers carrying an EDNS0 record: answers without one (as
// forged answers typically are) are skipped and the exchange waits for the next datagram.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "dns/msg.h"
#include "upstream/bundled.h"

namespace tarnwick::plugin {

namespace asio = boost::asio;

class udpmeUpstream : public upstream::bundled::Member {
 public:
  // series: where its exchanges are counted while metrics are served (core/metrics.h).
  udpmeUpstream(std::string addr, bool trusted, std::uint32_t series)
      : addr_(std::move(addr)), trusted_(trusted), series_(series) {}

  // host:port, as dialled.
  const std::string& Address() const override { return addr_; }
  bool Trusted() const override { return trusted_; }
  // A query without EDNS0 goes out with an OPT record of payload size 512 added to a copy, and
  // that record is removed from the answer. Without a context deadline the exchange gets 3 s.
  asio::awaitable<base::Result<dns::MsgPtr>> Exchange(const base::CancellationPtr& ctx, const dns::Msg& q) override;

 private:
  asio::awaitable<base::Result<dns::MsgPtr>> exchangeOPTM(const base::CancellationPtr& ctx, const dns::Msg& m,
                                                          std::chrono::steady_clock::time_point deadline);
  std::string addr_;
  bool trusted_;
  std::uint32_t series_;
};

// addr is host or host:port; a port-less address gets ":53" (IPv6 literals in brackets).
std::shared_ptr<udpmeUpstream> newUDPME(std::string_view addr, bool trusted);

}  // namespace tarnwick::plugin
