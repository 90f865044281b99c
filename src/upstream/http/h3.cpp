/*
 * Builds the HTTP/3 client by wiring its pieces together: a UDP socket, TLS settings, a dial
 * function and the helper that uses them. The socket is opened first and captured by both the dial
 * function and the closer, so one socket serves every dial and is closed through the helper.
 */
#include "upstream/http/h3.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/dial.h"
#include "upstream/http/h3_rt.h"

namespace tarnwick::upstream::http {

namespace {

// The host part of the URL's host as written ("doh.test:8445" -> "doh.test", "[::1]:443" -> "::1").
std::string serverNameOf(std::string_view hostPort) {
  if (auto hp = net::SplitHostPort(hostPort)) return hp->host;
  // A host without a port, such as "[::1]", still has its brackets here; they are cut off, leaving
  // "::1".
  if (hostPort.size() >= 2 && hostPort.front() == '[' && hostPort.back() == ']') {
    return std::string(hostPort.substr(1, hostPort.size() - 2));
  }
  return std::string(hostPort);
}

}  // namespace

base::Result<std::shared_ptr<Client>> NewH3Client(asio::any_io_executor ex, const H3Options& o) {
  auto pc = h3::PacketConn::Listen(ex, o.SocketSetup, o.Logger, o.DialAddr);
  if (!pc) return base::Fail(pc.error());
  auto tlsCfg = o.TLSConfig;
  if (tlsCfg.ServerName.empty()) tlsCfg.ServerName = serverNameOf(o.ServerHost);
  auto tls = h3::NewTLSSettings(tlsCfg);
  if (!tls) {
    (*pc)->Close();
    return base::Fail(tls.error());
  }
  auto sock = *pc;
  // Every dial goes to the dial address, resolved again each time, over the shared socket; the
  // address the request names is not used.
  h3::DialFunc dial = [ex, sock, dialAddr = o.DialAddr, logger = o.Logger](
                          base::CancellationPtr ctx, std::string, std::string, const h3::TLSSettings& t,
                          const h3::QUICConfig& q) -> asio::awaitable<base::Result<h3::QuicConnPtr>> {
    auto res = co_await net::Resolve(ex, ctx, dialAddr);
    if (!res) co_return base::Fail(base::Wrapf(res.error(), "dial udp {}: ", dialAddr));
    h3::QuicConn::Params p;
    p.Remote = asio::ip::udp::endpoint(res->addrs.front(), res->port);
    p.TLS = t;
    p.QUIC = q;
    // Tokens and session tickets are filed under server name, address and port together, so a name
    // that now resolves elsewhere does not pick up those of the old address.
    p.TokenKey = t.ServerName + "|" + p.Remote.address().to_string() + ":" + std::to_string(p.Remote.port());
    p.Logger = logger;
    // The connection is set up on the socket's strand, where the receive loop also works,
    // whichever executor this coroutine runs on.
    co_return co_await asio::co_spawn(sock->Strand(), h3::QuicConn::Dial(sock, ctx, std::move(p)), asio::use_awaitable);
  };
  auto helper = std::make_shared<h3::H3RTHelper>(sock->Strand(), o.Logger, std::move(*tls), h3::DefaultQUICConfig(),
                                                 std::move(dial));
  helper->AddOnCloser = [sock] { sock->Close(); };
  return std::shared_ptr<Client>(std::move(helper));
}

}  // namespace tarnwick::upstream::http
