// One upstream server: exchanges DNS queries with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/ctx.h"
#include "core/error.h"
#include "dns/msg.h"

namespace tarnwick::upstream {

namespace asio = boost::asio;

class Upstream {
 public:
  virtual ~Upstream() = default;
  // One query, one response. The query is never changed.
  virtual asio::awaitable<core::Result<dns::MsgPtr>> ExchangeContext(const core::CtxPtr& ctx, const dns::Msg& q) = 0;
  // Closes connections that carry no query.
  virtual void CloseIdleConnections() = 0;
  // Shuts the upstream down; it is not used afterwards.
  virtual core::Error Close() = 0;
};

using UpstreamPtr = std::shared_ptr<Upstream>;

}  // namespace tarnwick::upstream
