// Sends one query to one upstream endpoint and returns the response that belongs to it, over
// pipelined, reusable or single-use connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ctx.h"
#include "core/error.h"
#include "dns/msg.h"
#include "dns/wire/conn.h"
#include "dns/wire/wire.h"
#include "log/log.h"
#include "upstream/upstream.h"

namespace tarnwick::upstream {

// Connections are closed with one of these, compared by identity.
const core::Error& ErrEOL();                // "end of life"
const core::Error& ErrTransportClosed();    // "transport has been closed"
const core::Error& ErrIdleTimeout();        // "idle timeout"
const core::Error& ErrDeadConnection();     // "dead connection"

struct TransportOpts {
  log::Logger Logger;  // default: discards everything
  // Opens one connection; bounded by the context it is given.
  std::function<asio::awaitable<core::Result<dns::ConnPtr>>(const core::CtxPtr&)> DialFunc;
  std::function<asio::awaitable<dns::MsgWrite>(dns::Conn&, const dns::Msg&)> WriteFunc;
  std::function<asio::awaitable<dns::MsgRead>(dns::Conn&)> ReadFunc;
  std::chrono::nanoseconds DialTimeout{0};  // <= 0: 5 s
  std::chrono::nanoseconds IdleTimeout{0};  // < 0: no reuse; 0: 10 s
  bool EnablePipeline = false;
  int MaxConns = 0;                   // pipelined only; <= 0: 2
  std::uint16_t MaxQueryPerConn = 0;  // pipelined only; 0: 65535
};

class Transport : public Upstream, public std::enable_shared_from_this<Transport> {
 public:
  // Tasks (read loops, background reads, timers) run on ex.
  static std::shared_ptr<Transport> New(asio::any_io_executor ex, TransportOpts opts);

  asio::awaitable<core::Result<dns::MsgPtr>> ExchangeContext(const core::CtxPtr& ctx, const dns::Msg& q) override;
  void CloseIdleConnections() override;
  core::Error Close() override;

  // Sizes of the connection sets, for tests and diagnostics.
  struct Counts {
    std::size_t pipeline = 0, idleReusable = 0, reusable = 0;
  };
  virtual Counts ConnCounts() const = 0;

 protected:
  Transport() = default;
};

}  // namespace tarnwick::upstream
