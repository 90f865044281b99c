// Socket set-up for serving: the open file limit, the UDP sockets' kernel buffers and the spread
// of datagrams over a SO_REUSEPORT group.
#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "server/serve_shared.h"
#include "server/server.h"

namespace tarnwick::server {

using asio::ip::udp;
using detail::errFromErrno;

// Lifts the soft limit to the hard one, a step that needs no privilege. Failure is not fatal: the
// process carries on with the limit it had.
void RaiseOpenFileLimit(const log::Logger& logger) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t before = rl.rlim_cur;
  if (rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logger.Debug("cannot raise the open file limit", {log::Err(errFromErrno(errno))});
    return;
  }
  logger.Debug("open file limit raised", {log::Uint("from", static_cast<std::uint64_t>(before)),
                                          log::Uint("to", static_cast<std::uint64_t>(rl.rlim_cur))});
}

void TuneUDPSocket(udp::socket& sock, const log::Logger& logger) {
  // 4 MiB, or 4194304 bytes. Linux doubles the size it is given for its own bookkeeping, so a
  // request granted in full reads back as 8388608 in the log line below.
  constexpr int kWant = 4 << 20;
  const int fd = sock.native_handle();
  const bool root = ::geteuid() == 0;
  struct Opt {
    int opt;
    int force;
    const char* name;
  };
  for (const Opt o : {Opt{SO_RCVBUF, SO_RCVBUFFORCE, "SO_RCVBUF"}, Opt{SO_SNDBUF, SO_SNDBUFFORCE, "SO_SNDBUF"}}) {
    bool forced = false;
    // Root may still lack CAP_NET_ADMIN, as in a container, so the call's result, not the user id,
    // decides whether the plain option is tried.
    if (root) forced = ::setsockopt(fd, SOL_SOCKET, o.force, &kWant, sizeof kWant) == 0;
    // Without the privilege the kernel caps the size at its configured maximum.
    if (!forced) ::setsockopt(fd, SOL_SOCKET, o.opt, &kWant, sizeof kWant);
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, o.opt, &got, &len);
    logger.Debug("udp socket buffer",
                 {log::String("option", o.name), log::Int("bytes", got), log::Bool("forced", forced)});
  }
}

// Draws a random number per datagram and takes it modulo the group size: with 4 sockets, 10 picks
// member 2. Returns false if the kernel refuses the program.
bool SpreadUDPDatagrams(std::span<udp::socket> group, const log::Logger& logger) {
  // Also keeps an empty span away from the modulo by zero and from front() below.
  if (group.size() < 2) return true;
  // The program's result is the index of the member that takes the datagram.
  std::array<sock_filter, 3> code{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(group.size())),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  // The program belongs to the whole SO_REUSEPORT group, so attaching it through one member is
  // enough.
  if (::setsockopt(group.front().native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
    logger.Debug("udp datagrams stay spread by client address", {log::Err(errFromErrno(errno))});
    return false;
  }
  logger.Debug("udp datagrams spread at random", {log::Uint("sockets", group.size())});
  return true;
}

}  // namespace tarnwick::server
