// One upstream server: exchanges DNS queries with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "dns/msg.h"

namespace tarnwick::upstream {

namespace asio = boost::asio;

class Upstream {
 public:
  virtual ~Upstream() = default;
  // One query, one response. The query is never changed.
  virtual asio::awaitable<base::Result<dns::MsgPtr>> ExchangeContext(const base::CancellationPtr& ctx,
                                                                     const dns::Msg& q) = 0;
  // Closes connections that carry no query.
  virtual void CloseIdleConnections() = 0;
  // Shuts the upstream down; it is not used afterwards.
  virtual base::Error Close() = 0;
};

using UpstreamPtr = std::shared_ptr<Upstream>;

}  // namespace tarnwick::upstream
