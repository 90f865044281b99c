/*
 * Opens the UDP socket and sorts what arrives on it by destination connection ID. Connections
 * register their IDs here; the receive loop hands each datagram to its owner and flushes every
 * touched connection after the batch. The map of IDs and the socket are used on the strand without
 * a lock, while closed_ is atomic so that Close() can be called from any thread.
 */
#include "upstream/http/h3_packet_conn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "upstream/http/h3_quic.h"
#include "upstream/http/h3_quic_internal.h"
#include "util/spawn.h"

namespace tarnwick::upstream::http::h3 {

using boost::system::error_code;
using udp = asio::ip::udp;

namespace {

std::string cidKey(const uint8_t* d, size_t n) { return std::string(reinterpret_cast<const char*>(d), n); }

}  // namespace

PacketConn::PacketConn(asio::any_io_executor ex, udp::socket s) : strand_(asio::make_strand(ex)), sock_(std::move(s)) {}

PacketConn::~PacketConn() = default;

base::Result<std::shared_ptr<PacketConn>> PacketConn::Listen(asio::any_io_executor ex, const net::SocketSetup& setup,
                                                             log::Logger logger, std::string server) {
  const base::Error& failed = base::Sentinel<"failed to init udp socket for quic">();
  // The order matters: dual-stack mode and the caller's set-up have to be in place before bind.
  // Non-blocking mode keeps a later send or receive from stalling the strand.
  auto open = [&](bool v6) -> std::optional<udp::socket> {
    udp::socket s(ex);
    error_code ec;
    s.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) return std::nullopt;
    if (v6) {
      s.set_option(asio::ip::v6_only(false), ec);
      if (ec) return std::nullopt;
    }
    if (setup && setup(s.native_handle())) return std::nullopt;
    s.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
    if (ec) return std::nullopt;
    s.non_blocking(true, ec);
    if (ec) return std::nullopt;
    return s;
  };
  bool v6 = true;
  auto s = open(true);
  if (!s) {
    // No IPv6 here: IPv4 alone. A mark that cannot be set fails either way.
    v6 = false;
    s = open(false);
  }
  if (!s) return base::Fail(failed);
  std::shared_ptr<PacketConn> pc(new PacketConn(ex, std::move(*s)));
  pc->v6_ = v6;
  pc->logger_ = std::move(logger);
  pc->server_ = std::move(server);
  error_code ec;
  // The kernel picked the port, so it is read back once; Local() and Port() then answer without
  // touching the socket.
  pc->local_ = pc->sock_.local_endpoint(ec);
  if (ec) return base::Fail(failed);
  return pc;
}

udp::endpoint PacketConn::Remote(const udp::endpoint& ep) const {
  if (v6_ && ep.address().is_v4()) {
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port());
  }
  return ep;
}

void PacketConn::Close() {
  // The first call wins. The flag stops Send() and the receive loop at once, while the socket
  // itself is closed on the strand.
  if (closed_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    error_code ec;
    self->sock_.close(ec);
    self->failAll();
  });
}

bool PacketConn::Closed() const { return closed_.load(); }

void PacketConn::failAll() {
  // The map is emptied before the loop because OnSocketClosed() calls back into Unregister(),
  // which would otherwise erase entries under the iteration. A connection with several IDs is told
  // several times and ignores the repeats.
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [k, w] : conns) {
    if (auto c = w.lock()) c->OnSocketClosed();
  }
}

void PacketConn::Send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  if (closed_) return;
  error_code ec;
  // Non-blocking: a datagram the kernel cannot take now is lost, and QUIC sends it again.
  sock_.send_to(asio::buffer(data, len), to, 0, ec);
}

void PacketConn::Register(const ngtcp2_cid& cid, const std::shared_ptr<QuicConn>& c) {
  // Held weakly: the socket does not keep a connection alive.
  conns_[cidKey(cid.data, cid.datalen)] = c;
}

void PacketConn::Unregister(const ngtcp2_cid& cid) { conns_.erase(cidKey(cid.data, cid.datalen)); }

void PacketConn::Start() {
  if (started_) return;
  started_ = true;
  asio::co_spawn(strand_, recvLoop(), [self = shared_from_this()](std::exception_ptr e) {
    util::LogThrown(e, self->logger_, "quic: the udp receive loop failed", log::String("server", self->server_),
                    log::Uint("local_port", self->Port()));
  });
}

QuicConnPtr PacketConn::deliver(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its connection ID, so kCIDLen is assumed, and
  // every ID registered here must have that length.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCIDLen) != 0) return nullptr;
  auto it = conns_.find(cidKey(vc.dcid, vc.dcidlen));
  if (it == conns_.end()) return nullptr;
  auto c = it->second.lock();
  if (!c) {
    conns_.erase(it);
    return nullptr;
  }
  // This can close the connection and erase its map entries, so the iterator must not be used
  // afterwards; c keeps the object alive.
  c->OnDatagram(data, len, from);
  return c;
}

asio::awaitable<void> PacketConn::recvLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  udp::endpoint from;
  std::vector<QuicConnPtr> touched;
  for (;;) {
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      // Errors queued on the socket (an ICMP report) do not end it; a closed socket does.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // Take what else has arrived, then let each connection answer once for the whole batch.
    for (int i = 0; i < 64; ++i) {
      // Ten datagrams for one connection put it in the list once, so it gets a single Flush() and
      // can acknowledge them together.
      if (auto c = deliver(buf.data(), n, from); c && std::find(touched.begin(), touched.end(), c) == touched.end()) {
        touched.push_back(std::move(c));
      }
      error_code rec;
      // With nothing left to read, the non-blocking call returns an error, which ends the batch.
      n = sock_.receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) break;
    }
    for (auto& c : touched) c->Flush();
    touched.clear();
  }
  // Needed when the socket broke without Close(); after Close() the map may already be empty,
  // which does no harm.
  failAll();
}

}  // namespace tarnwick::upstream::http::h3
