#include "app/serve.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "app/entry.h"
#include "app/metrics_http.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/thread_shard.h"
#include "plugin/cache.h"
#include "plugin/fast_forward.h"
#include "plugin/hosts.h"
#include "plugin/ttl.h"
#include "server/chain_slots.h"
#include "server/handler.h"
#include "server/server.h"
#include "util/spawn.h"

namespace tarnwick::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// The server address split into host and port. Besides the forms net::SplitHostPort takes, an
// IPv6 literal without brackets before the port ("::1:5353", ":::53") is taken at its last colon,
// as the server address always was; any other text with several colons has no port.
std::optional<net::HostPort> listenHostPort(const std::string& addr) {
  if (auto hp = net::SplitHostPort(addr)) return hp;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find_first_of("[]") != std::string::npos) return std::nullopt;
  net::HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  boost::system::error_code ec;
  (void)asio::ip::make_address_v6(hp.host, ec);
  if (ec) return std::nullopt;
  return hp;
}

std::string endpointText(const asio::ip::address& a, unsigned short port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

// The addresses to bind for the server address; an empty host means every local address.
base::Result<std::vector<asio::ip::address>> resolveListen(asio::io_context& io, const net::HostPort& hp) {
  if (hp.host.empty()) return std::vector<asio::ip::address>{asio::ip::address_v6::any()};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  if (!ec) return std::vector<asio::ip::address>{ip};
  udp::resolver r(io);
  auto results = r.resolve(hp.host, hp.port, ec);
  if (ec) return base::Fail(base::Error::FromCode(ec, "lookup " + hp.host + ": " + ec.message()));
  std::vector<asio::ip::address> out;
  for (const auto& e : results) out.push_back(e.endpoint().address());
  return out;
}

base::Result<unsigned short> parsePort(const std::string& p) {
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("unknown port {}", p));
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return base::Fail(base::Errorf("invalid port {}", p));
  }
  return static_cast<unsigned short>(v);
}

template <typename Socket, typename Endpoint>
base::Error openAndBind(Socket& s, const Endpoint& ep, bool reusePort = false) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return base::Error::FromCode(ec, "socket: " + ec.message());
  if (reusePort) {
    const int one = 1;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
      const std::error_code sec(errno, std::system_category());
      return base::Error::FromCode(sec, "setsockopt: " + sec.message());
    }
  }
  if (ep.address().is_v6() && ep.address().is_unspecified()) s.set_option(asio::ip::v6_only(false), ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) s.set_option(asio::socket_base::reuse_address(true), ec);
  s.bind(ep, ec);
  if (ec) return base::Error::FromCode(ec, "bind: " + ec.message());
  return {};
}

}  // namespace

base::Result<core::NodePtr> buildChain(const Opt& opt, std::span<const asio::any_io_executor> exs, ChainState* state) {
  // The plugin types are registered once for the process, with the executors of the first build.
  static std::once_flag registered;
  std::call_once(registered, [&] {
    const std::vector<asio::any_io_executor> all(exs.begin(), exs.end());
    plugin::RegisterTTL();
    plugin::RegisterHosts();
    plugin::RegisterFastForward(all);
    plugin::RegisterCache(all);
  });
  return initEntry(opt, exs, state);
}

base::Error checkListenAddress(const std::string& addr) {
  if (addr.empty()) return base::Error::New("missing server address");
  auto hp = listenHostPort(addr);
  if (!hp || hp->port.empty()) return base::Error::New("missing port in address");
  if (auto p = parsePort(hp->port); !p) return p.error();
  if (hp->host.empty()) return {};
  boost::system::error_code ec;
  (void)asio::ip::make_address(hp->host, ec);
  if (!ec) return {};
  // A name is looked up when the server starts; here only its form is checked.
  if (hp->host.size() > 253) return base::Errorf("host name {} is too long", hp->host);
  std::size_t label = 0;
  for (char c : hp->host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return base::Errorf("host {} is neither an IP address nor a host name", hp->host);
    label = c == '.' ? 0 : label + 1;
    if (label > 63) return base::Errorf("host name {} has a label over 63 characters", hp->host);
  }
  return {};
}

void checkConfig(const Opt& opt) {
  const auto& L = log::L();
  // Never run: what building the chain schedules (timers, connections) never starts.
  asio::io_context io(1);
  const asio::any_io_executor exs[] = {io.get_executor()};
  auto entry = buildChain(opt, exs, nullptr);
  if (!entry) L.Fatalf("failed to init entry, {}", entry.error());
  if (opt.ServerAddr.empty()) L.Fatal("missing server address");
  if (auto err = checkListenAddress(opt.ServerAddr)) {
    L.Fatalf("failed to listen on udp socket, listen udp {}: {}", opt.ServerAddr, err);
  }
  if (auto access = server::ClientAccess::Parse(opt.Allow); !access) {
    L.Fatalf("invalid configuration: allow (--allow) {}", access.error());
  }
  std::fputs("configuration ok\n", stdout);
  std::fflush(stdout);
  log::Flush();
  // The chain's objects are left as they are: nothing of theirs has run, and no destructor needs to.
  std::_Exit(0);
}

Serving startServing(const Opt& opt, std::span<asio::io_context* const> ios,
                     const std::function<void(core::NodePtr)>& release) {
  asio::io_context& io = *ios.front();
  std::vector<asio::any_io_executor> exs;
  for (auto* c : ios) exs.push_back(c->get_executor());
  const auto& L = log::L();

  Serving serving;
  auto entry = buildChain(opt, exs, &serving.state);
  if (!entry) L.Fatalf("failed to init entry, {}", entry.error());
  serving.entry = *entry;
  serving.exs = exs;
  serving.chains = std::make_shared<server::ChainSlots>(exs.size(), &net::ThreadShard);
  // Before the serving threads run, so each slot is set here, without a post.
  for (std::size_t i = 0; i < exs.size(); ++i) serving.chains->Set(i, server::ChainSlots::MakePin(*entry, release));

  auto handler = std::make_shared<server::DefaultHandler>();
  handler->Logger = L.Named("dns_handler");
  handler->Chains = serving.chains;

  if (opt.ServerAddr.empty()) L.Fatal("missing server address");

  auto srv = std::make_shared<server::Server>();
  srv->DNSHandler = handler;
  srv->Logger = L.Named("server");
  srv->ConnExecutors = exs;
  // Who may ask, and how fast; parsed once, read by every serving loop.
  auto access = server::ClientAccess::Parse(opt.Allow);
  if (!access) L.Fatalf("invalid configuration: allow (--allow) {}", access.error());
  srv->Access = *access;
  if (opt.ClientQPS > 0) srv->Rate = std::make_shared<server::ClientRate>(static_cast<std::uint64_t>(opt.ClientQPS));

  base::Result<std::vector<asio::ip::address>> addrs = base::Fail(base::Error::New("missing port in address"));
  unsigned short port = 0;
  // The server address must name its port: ":53" listens everywhere, "host:" is refused.
  if (auto hp = listenHostPort(opt.ServerAddr); hp && !hp->port.empty()) {
    auto p = parsePort(hp->port);
    if (p) {
      port = *p;
      addrs = resolveListen(io, *hp);
    } else {
      addrs = base::Fail(p.error());
    }
  }
  if (!addrs || addrs->empty()) {
    auto e = addrs ? base::Error::New("no address") : addrs.error();
    L.Fatalf("failed to listen on udp socket, listen udp {}: {}", opt.ServerAddr, e);
  }
  const auto ip = addrs->front();

  // One UDP socket per serving thread, so each thread receives, forwards and answers its own
  // queries. A probe socket takes the port alone first: a port that anyone holds, with or without
  // SO_REUSEPORT, is refused, and a second instance can never share the port by accident.
  const auto udpFail = [&](const base::Error& e) {
    L.Fatalf("failed to listen on udp socket, listen udp {}: {}", opt.ServerAddr, e);
  };
  std::vector<udp::socket> usocks;
  {
    udp::socket probe(io);
    if (auto e = openAndBind(probe, udp::endpoint(ip, port))) udpFail(e);
    if (ios.size() == 1) {
      usocks.push_back(std::move(probe));
    } else {
      port = probe.local_endpoint().port();
      probe.close();
      for (auto* ctx : ios) {
        udp::socket s(*ctx);
        if (auto e = openAndBind(s, udp::endpoint(ip, port), true)) udpFail(e);
        usocks.push_back(std::move(s));
      }
    }
  }
  for (auto& s : usocks) server::TuneUDPSocket(s, srv->Logger);
  server::SpreadUDPDatagrams(usocks, srv->Logger);
  auto uep = usocks.front().local_endpoint();
  port = uep.port();
  L.Infof("listening on udp socket {}", endpointText(uep.address(), uep.port()));

  tcp::acceptor acc(io);
  if (auto e = openAndBind(acc, tcp::endpoint(ip, port))) {
    L.Fatalf("failed to listen on tcp socket, listen tcp {}: {}", opt.ServerAddr, e);
  }
  boost::system::error_code ec;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) L.Fatalf("failed to listen on tcp socket, listen tcp {}: listen: {}", opt.ServerAddr, ec.message());
  auto tep = acc.local_endpoint();
  L.Infof("listening on tcp socket {}", endpointText(tep.address(), tep.port()));

  for (auto& us : usocks) {
    auto ex = us.get_executor();
    asio::co_spawn(
        ex,
        [srv, s = std::move(us)]() mutable -> asio::awaitable<void> {
          base::Error err;
          try {
            err = co_await srv->ServeUDP(std::move(s));
          } catch (...) {
            // A server loop that throws has stopped serving, as one that returns an error has.
            err = base::Error::New(util::CurrentExceptionText());
          }
          if (err) log::L().Fatalf("udp server exited: {}", err);
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [srv, a = std::move(acc)]() mutable -> asio::awaitable<void> {
        base::Error err;
        try {
          err = co_await srv->ServeTCP(std::move(a));
        } catch (...) {
          err = base::Error::New(util::CurrentExceptionText());
        }
        if (err) log::L().Fatalf("tcp server exited: {}", err);
      },
      asio::detached);

  if (!opt.Metrics.empty()) {
    auto port = StartMetricsServer(opt.Metrics);
    if (!port) L.Fatalf("failed to serve metrics, {}", port.error());
    L.Infof("serving metrics on {} (port {})", opt.Metrics, *port);
  }

  L.Info("server started");
  return serving;
}

}  // namespace tarnwick::app
