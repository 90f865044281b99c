/*
 * Asks one server over UDP and accepts only answers that carry EDNS0. Exchange sees to it that the
 * query has an OPT record, adding one to a copy if needed and then stripping EDNS0 from the
 * answer. exchangeOPTM does the network part: it opens a socket for this query, sends, and reads
 * until a fitting answer comes or the context ends. That context is derived from the caller's, so
 * a lost datagram or a caller who gave up does not leave it waiting.
 */
#include "plugin/udpme.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "dns/answer_check.h"
#include "dns/ttl.h"
#include "dns/wire/pack.h"
#include "net/dial.h"
#include "plugin/fast_forward.h"
#include "pool/pool.h"
#include "upstream/transport.h"

namespace tarnwick::plugin {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Used when the caller's context has no deadline.
constexpr auto kDefaultTimeout = std::chrono::seconds(3);
constexpr std::uint16_t kQueryUDPSize = 512;
constexpr std::string_view kUDPMEScheme = "udpme://";

// Ends the context when the scope ends, so that its timer goes at once.
struct cancelOnExit {
  base::CancellationPtr c;
  ~cancelOnExit() { c->Cancel(); }
};

}  // namespace

std::shared_ptr<udpmeUpstream> newUDPME(std::string_view addr, bool trusted) {
  std::string a(addr);
  if (!net::SplitHostPort(a)) {
    if (a.find(':') != std::string::npos) a = "[" + a + "]";
    a += ":53";
  }
  // Counted under the address as configured, which named the kind.
  const std::uint32_t series = core::UpstreamSeries(std::string(kUDPMEScheme) + std::string(addr));
  return std::make_shared<udpmeUpstream>(std::move(a), trusted, series);
}

asio::awaitable<base::Result<dns::MsgPtr>> udpmeUpstream::Exchange(const base::CancellationPtr& ctx,
                                                                   const dns::Msg& q) {
  const auto start = std::chrono::steady_clock::now();
  // The caller's deadline wins even when it is later than the default would be.
  const auto deadline = ctx->Deadline().value_or(start + kDefaultTimeout);
  const bool timed = core::UpstreamTiming();
  // The asker knows EDNS0, so its query goes out unchanged and the answer keeps its OPT record.
  if (q.Edns0Info()) {
    auto r = co_await exchangeOPTM(ctx, q, deadline);
    if (timed) CountUpstreamExchange(series_, r, start);
    co_return r;
  }

  dns::Msg m = q.Copy();
  dns::RR opt;  // owner ".", extended rcode 0, version 0, no flags, no options
  opt.type = dns::TypeOPT;
  // An OPT record carries the sender's UDP payload size in its class field.
  opt.klass = kQueryUDPSize;
  opt.ttl = 0;
  m.Extra().push_back(std::move(opt));
  auto r = co_await exchangeOPTM(ctx, m, deadline);
  if (timed) CountUpstreamExchange(series_, r, start);
  if (!r) co_return r;
  // The asker sent no EDNS0 and should not see any in the answer.
  dns::RemoveEDNS0(**r);
  co_return r;
}

asio::awaitable<base::Result<dns::MsgPtr>> udpmeUpstream::exchangeOPTM(const base::CancellationPtr& ctx,
                                                                       const dns::Msg& m,
                                                                       std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Ends at the deadline or when ctx ends, whichever comes first.
  auto dctx = base::Cancellation::WithDeadline(ex, ctx, deadline);
  cancelOnExit guard{dctx};

  auto sock = co_await net::DialUDP(ex, dctx, addr_, nullptr);
  if (!sock) co_return base::Fail(sock.error());

  const auto opt = m.Edns0Info();
  // Room for the size the query announces, with a floor: an announced 0 still gets kMinMsgSize.
  const std::size_t size = std::max<std::size_t>(dns::kMinMsgSize, opt ? opt->udp_size : 0);

  auto packed = dns::PackBuffer(m);
  if (!packed) co_return base::Fail(packed.error());
  {
    // Index 1 means dctx ended first. as_tuple turns a socket error into a plain value, which ends
    // the race at once; a thrown one would leave || waiting for dctx.
    auto w = co_await (sock->async_send(asio::buffer(packed->bytes.data(), packed->bytes.size()),
                                        asio::as_tuple(asio::use_awaitable)) ||
                       dctx->Wait());
    // Wrapping Err() keeps a cancel distinct from a passed deadline, which ClassifyUpstreamError
    // relies on.
    if (w.index() == 1) co_return base::Fail(base::Wrapf(dctx->Err(), "write udp {}: ", addr_));
    if (auto [ec, n] = std::get<0>(w); ec) {
      co_return base::Fail(base::Error::FromCode(ec, fmt::format("write udp {}: {}", addr_, ec.message())));
    }
  }

  auto buf = pool::GetBuf(size);
  // No limit on rounds: rejected datagrams reuse the same buffer, and dctx bounds the total time.
  for (;;) {
    auto r = co_await (
        sock->async_receive(asio::buffer(buf->AllBytes().data(), size), asio::as_tuple(asio::use_awaitable)) ||
        dctx->Wait());
    if (r.index() == 1) co_return base::Fail(base::Wrapf(dctx->Err(), "read udp {}: ", addr_));
    auto [ec, n] = std::get<0>(r);
    if (ec) co_return base::Fail(base::Error::FromCode(ec, fmt::format("read udp {}: {}", addr_, ec.message())));
    // Whatever is not the answer to m (a datagram that does not unpack, another id or question) is
    // dropped like a stray: anyone can send one first, and the real answer may still come.
    auto msg = dns::Msg::Unpack(std::span<const std::uint8_t>(buf->AllBytes().data(), n));
    if (!msg) {
      upstream::NoteRejectedAnswer(log::L(), "does not unpack", m);
      continue;
    }
    if (const char* why = dns::AnswerMismatch(m, *msg)) {
      upstream::NoteRejectedAnswer(log::L(), why, m);
      continue;
    }
    // An answer without EDNS0 is not taken: wait for the next datagram.
    if (!msg->Edns0Info()) continue;
    co_return std::make_shared<dns::Msg>(std::move(*msg));
  }
}

}  // namespace tarnwick::plugin
