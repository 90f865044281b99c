/*
 * Turns a host:port string into a connected TCP or UDP socket. Both dial functions first await
 * Resolve, which yields at least one IP address or an error; openSocket then opens a socket of the
 * matching family and runs the set-up hook, and only after that does the connect start. Lookups
 * and TCP connects are raced against the cancellation context with the || operator, where result
 * index 1 means that the context ended first. A name lookup runs in a detached task that reports
 * through a shared channel.
 */
#include "net/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <variant>

#include "log/log.h"
#include "util/spawn.h"

namespace tarnwick::net {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    // The size test has to come before addr[close + 1] is read. In "[::1]:53" close is 4, so the
    // host is "::1" and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    const auto host = addr.substr(1, close - 1);
    const auto port = addr.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]:") != std::string_view::npos) {
      return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port)};
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = addr.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  const auto port = addr.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

// Expects host without brackets, as SplitHostPort returns it: only a colon is looked for, so
// "[::1]" would get a second pair. The 3 extra characters are the brackets and the colon.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

namespace {

using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, std::vector<asio::ip::address>)>;

// Resolution runs in a task of its own: the system resolver cannot be interrupted, so a context
// that ends first abandons it and the late result is dropped.
asio::awaitable<void> resolveTask(asio::any_io_executor ex, std::string host, std::shared_ptr<ResolveChannel> ch) {
  try {
    asio::ip::tcp::resolver r(ex);
    // The service is empty because only the addresses are used; Resolve has parsed the port
    // already. as_tuple delivers a failure as ec, which then travels through the channel.
    auto [ec, res] = co_await r.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    std::vector<asio::ip::address> addrs;
    if (!ec) {
      for (const auto& e : res) addrs.push_back(e.endpoint().address());
    }
    // The channel's single buffer slot lets this succeed before anyone is receiving, and the
    // shared pointer keeps the channel alive after a caller has given up.
    ch->try_send(ec, std::move(addrs));
  } catch (...) {
    // Nothing else would see it; the dial then ends with its context.
    log::L().Error("name resolution threw",
                   {log::String("host", host), log::String("error", util::CurrentExceptionText())});
  }
}

}  // namespace

asio::awaitable<base::Result<Resolved>> Resolve(asio::any_io_executor ex, base::CancellationPtr ctx, std::string addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) co_return base::Fail(base::Errorf("address {}: missing port in address", addr));
  Resolved out;
  {
    unsigned port = 0;
    const auto* b = hp->port.data();
    const auto* e = b + hp->port.size();
    auto [p, err] = std::from_chars(b, e, port);
    // The whole text must convert: "53x" stops early with p != e, and "70000" parses but exceeds
    // the limit. from_chars accepts no sign for an unsigned, so "-1" fails too.
    if (hp->port.empty() || err != std::errc() || p != e || port > 65535) {
      co_return base::Fail(base::Errorf("address {}: invalid port", addr));
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    out.addrs.push_back(ip);
    co_return out;
  }
  // An empty host, as in ":53", means this machine and gives 127.0.0.1. Like a literal, it returns
  // before ctx is looked at.
  if (hp->host.empty()) {
    out.addrs.push_back(asio::ip::address_v4::loopback());
    co_return out;
  }
  if (ctx->Done()) co_return base::Fail(ctx->Err());
  auto ch = std::make_shared<ResolveChannel>(ex, 1);
  // The task gets its own copies of the host and the channel pointer, since it may still be
  // running after this coroutine has returned.
  asio::co_spawn(ex, resolveTask(ex, hp->host, ch), asio::detached);
  // The || operator ends with the first side that completes without an exception and cancels the
  // other. With as_tuple a lookup error is an ordinary value and wins the race; thrown, it would
  // leave the wait to ctx alone.
  auto r = co_await (ch->async_receive(asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
  if (r.index() == 1) co_return base::Fail(base::Wrapf(ctx->Err(), "lookup {}: ", hp->host));
  auto& [rec, addrs] = std::get<0>(r);
  if (rec) co_return base::Fail(base::Error::FromCode(rec, fmt::format("lookup {}: {}", hp->host, rec.message())));
  // Callers rely on a successful result holding at least one address: DialUDP takes front()
  // without a test.
  if (addrs.empty()) co_return base::Fail(base::Errorf("lookup {}: no such host", hp->host));
  out.addrs = std::move(addrs);
  co_return out;
}

namespace {

template <typename Protocol>
base::Result<typename Protocol::socket> openSocket(asio::any_io_executor ex, const typename Protocol::endpoint& ep,
                                                   const SocketSetup& setup, std::string_view net,
                                                   std::string_view addr) {
  typename Protocol::socket s(ex);
  error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return base::Fail(base::Error::FromCode(ec, fmt::format("dial {} {}: socket: {}", net, addr, ec.message())));
  // The hook needs a real descriptor, so it runs after open. An empty hook is skipped; if it
  // fails, s closes the descriptor on leaving scope.
  if (setup) {
    if (auto err = setup(s.native_handle())) return base::Fail(err);
  }
  return s;
}

}  // namespace

asio::awaitable<base::Result<asio::ip::tcp::socket>> DialTCPDirect(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                                   std::string addr, SocketSetup setup) {
  auto res = co_await Resolve(ex, ctx, addr);
  if (!res) co_return base::Fail(base::Wrapf(res.error(), "dial tcp {}: ", addr));
  base::Error last;
  for (const auto& ip : res->addrs) {
    // Resolve can succeed with ctx already ended, for instance for an IP literal, so this is
    // tested before each attempt.
    if (ctx->Done()) co_return base::Fail(base::Wrapf(ctx->Err(), "dial tcp {}: ", addr));
    asio::ip::tcp::endpoint ep(ip, res->port);
    auto s = openSocket<asio::ip::tcp>(ex, ep, setup, "tcp", addr);
    // Failing to open or set up a socket ends the dial at once. Only a failed connect moves on to
    // the next address, with its error kept in last.
    if (!s) co_return base::Fail(s.error());
    auto r = co_await (s->async_connect(ep, asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
    if (r.index() == 1) co_return base::Fail(base::Wrapf(ctx->Err(), "dial tcp {}: ", addr));
    auto [ec] = std::get<0>(r);
    if (!ec) co_return std::move(*s);
    last = base::Error::FromCode(ec, fmt::format("dial tcp {}: connect: {}", addr, ec.message()));
  }
  // Reached when no address accepted the connection, so last holds the error of the final attempt.
  co_return base::Fail(last);
}

asio::awaitable<base::Result<asio::ip::udp::socket>> DialUDP(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                             std::string addr, SocketSetup setup) {
  auto res = co_await Resolve(ex, ctx, addr);
  if (!res) co_return base::Fail(base::Wrapf(res.error(), "dial udp {}: ", addr));
  // A datagram connect only records the peer, so the first address is the one.
  asio::ip::udp::endpoint ep(res->addrs.front(), res->port);
  auto s = openSocket<asio::ip::udp>(ex, ep, setup, "udp", addr);
  if (!s) co_return base::Fail(s.error());
  error_code ec;
  // This call is synchronous and does not wait for the peer, so ctx bounds only the lookup above.
  s->connect(ep, ec);
  if (ec) co_return base::Fail(base::Error::FromCode(ec, fmt::format("dial udp {}: connect: {}", addr, ec.message())));
  co_return std::move(*s);
}

}  // namespace tarnwick::net
