/*
 * Opens TCP connections through a SOCKS5 proxy with the CONNECT command and no authentication.
 * Dial encodes the destination with connectRequest, connects to the proxy through DialTCPDirect
 * and then runs handshake on that socket: greeting, method reply, request, connect reply. The
 * replies are read to their exact length, so the returned socket carries only tunnelled data from
 * then on. Destination names go to the proxy unresolved; only the proxy's own address is resolved
 * locally.
 */
#include "net/socks5.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <variant>
#include <vector>

#include "net/dial.h"

namespace tarnwick::net {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNoAuth = 0;
constexpr std::uint8_t kMethodNone = 0xff;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

// The request for CONNECT to host:port, or an error for a host that cannot be sent.
base::Result<std::vector<std::uint8_t>> connectRequest(const HostPort& hp) {
  unsigned port = 0;
  const auto* b = hp.port.data();
  const auto* e = b + hp.port.size();
  auto [p, perr] = std::from_chars(b, e, port);
  // The same port rules as in Resolve, applied here because the destination does not pass through
  // it. Port 0 is accepted.
  if (hp.port.empty() || perr != std::errc() || p != e || port > 65535) {
    return base::Fail(base::Errorf("invalid port {:?}", hp.port));
  }
  std::vector<std::uint8_t> req{kVersion, kCmdConnect, 0};
  error_code ec;
  // A host that parses as a literal is sent as 4 or 16 raw bytes; anything else is taken as a
  // name.
  auto ip = asio::ip::make_address(hp.host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(kAtypIPv4);
    auto b4 = ip.to_v4().to_bytes();
    req.insert(req.end(), b4.begin(), b4.end());
  } else if (!ec && ip.is_v6()) {
    req.push_back(kAtypIPv6);
    auto b6 = ip.to_v6().to_bytes();
    req.insert(req.end(), b6.begin(), b6.end());
  } else {
    // The length travels in a single byte, so 255 is the longest name that fits.
    if (hp.host.empty() || hp.host.size() > 255) return base::Fail(base::Errorf("invalid host name {:?}", hp.host));
    req.push_back(kAtypDomain);
    req.push_back(static_cast<std::uint8_t>(hp.host.size()));
    req.insert(req.end(), hp.host.begin(), hp.host.end());
  }
  // The port goes high byte first: 443 becomes 01 bb. The full request for example.com:443 is 05
  // 01 00 03 0b, the eleven name bytes, then 01 bb.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  return req;
}

// req is taken by value so that its buffer lives in the coroutine frame during the write. s is a
// reference and must outlive the handshake, and it is left open on error for the caller to drop.
asio::awaitable<base::Error> handshake(asio::ip::tcp::socket& s, std::vector<std::uint8_t> req) {
  // Greeting: one method offered, no authentication.
  const std::array<std::uint8_t, 3> hello{kVersion, 1, kMethodNoAuth};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable)); ec) {
    co_return base::Error::FromCode(ec, "write greeting: " + ec.message());
  }
  std::array<std::uint8_t, 2> method{};
  // async_read completes only with a full buffer or an error, so a reply cut short shows up in ec
  // and is not parsed.
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(method), asio::as_tuple(asio::use_awaitable)); ec) {
    co_return base::Error::FromCode(ec, "read greeting reply: " + ec.message());
  }
  if (method[0] != kVersion) co_return base::Errorf("unexpected protocol version {}", method[0]);
  if (method[1] == kMethodNone) co_return base::Error::New("no acceptable authentication methods");
  // Only one method was offered, so any other choice cannot be carried out and ends the handshake.
  if (method[1] != kMethodNoAuth) co_return base::Errorf("unsupported authentication method {}", method[1]);

  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable)); ec) {
    co_return base::Error::FromCode(ec, "write connect request: " + ec.message());
  }
  // Reply: VER REP RSV ATYP, then the bound address and port, which we read and ignore.
  std::array<std::uint8_t, 4> head{};
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable)); ec) {
    co_return base::Error::FromCode(ec, "read connect reply: " + ec.message());
  }
  if (head[0] != kVersion) co_return base::Errorf("unexpected protocol version {}", head[0]);
  // Tested before the address type, so a refusal is reported by its code whatever follows it. The
  // rest of the reply can stay unread because Dial then discards the socket.
  if (head[1] != 0) co_return base::Errorf("{}", Socks5ReplyText(head[1]));
  std::size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    case kAtypDomain: {
      std::array<std::uint8_t, 1> len{};
      if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), asio::as_tuple(asio::use_awaitable)); ec) {
        co_return base::Error::FromCode(ec, "read connect reply: " + ec.message());
      }
      // A name is preceded by its length: a length byte of 11 leaves 13 bytes to read, the name
      // and two port bytes.
      rest = std::size_t{len[0]} + 2;
      break;
    }
    default:
      co_return base::Errorf("unknown address type {} in reply", head[3]);
  }
  // Sized for the longest form, a 255-byte name plus the port, so rest fits in each case. These
  // bytes must be drained, or they would appear as the first data of the tunnelled stream.
  std::array<std::uint8_t, 255 + 2> bound{};
  if (auto [ec, n] =
          co_await asio::async_read(s, asio::buffer(bound.data(), rest), asio::as_tuple(asio::use_awaitable));
      ec) {
    co_return base::Error::FromCode(ec, "read connect reply: " + ec.message());
  }
  co_return base::Error{};
}

}  // namespace

// The views point at string literals and so stay valid for the whole run. Codes above 8 share one
// text that does not include the number.
std::string_view Socks5ReplyText(unsigned code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// Checks only the shape of the address. A port such as "x" passes here and fails in Resolve on
// each dial; an empty host, as in ":1080", passes and means 127.0.0.1.
base::Result<Socks5Dialer> Socks5Dialer::New(std::string_view proxy) {
  auto hp = SplitHostPort(proxy);
  if (!hp) return base::Fail(base::Errorf("address {}: missing port in address", proxy));
  if (hp->port.empty()) return base::Fail(base::Errorf("address {}: missing port", proxy));
  return Socks5Dialer(std::string(proxy));
}

// The coroutine reads proxy_ through this after it has been suspended, so the dialer must outlive
// the awaitable.
asio::awaitable<base::Result<asio::ip::tcp::socket>> Socks5Dialer::Dial(asio::any_io_executor ex,
                                                                        base::CancellationPtr ctx,
                                                                        std::string addr) const {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "socks connect tcp {}->{}: ", proxy_, addr));
  };
  auto hp = SplitHostPort(addr);
  if (!hp) co_return fail(base::Errorf("address {}: missing port in address", addr));
  // Encoded before connecting, so a destination that cannot be sent fails without contacting the
  // proxy.
  auto req = connectRequest(*hp);
  if (!req) co_return fail(req.error());

  auto s = co_await DialTCPDirect(ex, ctx, proxy_, nullptr);
  if (!s) co_return fail(s.error());
  // DialTCPDirect watched ctx only up to the connect, so the handshake needs a race of its own. If
  // ctx ends first, the handshake is cancelled and s closes on return.
  auto r = co_await (handshake(*s, std::move(*req)) || ctx->Wait());
  if (r.index() == 1) co_return fail(ctx->Err());
  if (auto err = std::get<0>(r)) co_return fail(err);
  co_return std::move(*s);
}

}  // namespace tarnwick::net
