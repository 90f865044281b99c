// The least a UDP DNS forwarder can do, as a yardstick for the load benchmarks: one thread, one
// epoll, batch reads, the query id swapped in place, no parsing, no deadlines. What it costs per
// query at a fixed rate is the kernel's share of a forwarded query on this machine (two wake-ups,
// four datagrams through loopback), so a forwarder's figure minus this one is what its own code
// adds. Not a DNS server: it answers only what the upstream answers, on 127.0.0.1.
//
//   udp_relay LISTEN_PORT UPSTREAM_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kBatch = 16;
constexpr std::size_t kBufSize = 65536;

struct client {
  sockaddr_in addr{};
  std::uint16_t id = 0;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t getId(const std::uint8_t* b) { return static_cast<std::uint16_t>((b[0] << 8) | b[1]); }
void putId(std::uint8_t* b, std::uint16_t id) {
  b[0] = static_cast<std::uint8_t>(id >> 8);
  b[1] = static_cast<std::uint8_t>(id);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: udp_relay LISTEN_PORT UPSTREAM_PORT\n");
    return 2;
  }
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int upstream = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in listen = loopback(std::atoi(argv[1]));
  sockaddr_in up = loopback(std::atoi(argv[2]));
  if (server < 0 || upstream < 0 || bind(server, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0 ||
      connect(upstream, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
    std::perror("udp_relay");
    return 1;
  }
  const int ep = epoll_create1(0);
  for (int fd : {server, upstream}) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLET;
    e.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
      std::perror("udp_relay: epoll_ctl");
      return 1;
    }
  }

  // The upstream id of a query is its slot here: 65536 queries may be in flight.
  std::vector<client> clients(65536);
  std::uint16_t nextId = 0;
  std::vector<std::uint8_t> bufs(kBatch * kBufSize);
  std::array<mmsghdr, kBatch> h{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  for (;;) {
    std::array<epoll_event, 2> ev{};
    const int n = epoll_wait(ep, ev.data(), ev.size(), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ev[static_cast<std::size_t>(i)].data.fd;
      // Edge-triggered: read until a batch comes back short.
      for (;;) {
        for (std::size_t k = 0; k < kBatch; ++k) {
          iov[k] = iovec{bufs.data() + k * kBufSize, kBufSize};
          h[k].msg_hdr = msghdr{};
          h[k].msg_hdr.msg_name = &from[k];
          h[k].msg_hdr.msg_namelen = sizeof from[k];
          h[k].msg_hdr.msg_iov = &iov[k];
          h[k].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd, h.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (std::size_t k = 0; k < static_cast<std::size_t>(got); ++k) {
          std::uint8_t* b = bufs.data() + k * kBufSize;
          const std::size_t len = h[k].msg_len;
          if (len < 12) continue;
          if (fd == server) {
            client& c = clients[nextId];
            c.addr = from[k];
            c.id = getId(b);
            putId(b, nextId++);
            send(upstream, b, len, 0);
          } else {
            const client& c = clients[getId(b)];
            putId(b, c.id);
            sendto(server, b, len, 0, reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
          }
        }
        if (got < kBatch) break;
      }
    }
  }
}
