#include "dns/wire/send_batch.h"

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwick::dns {

namespace {

constexpr std::size_t kMaxQueued = 32;
constexpr std::size_t kMaxBytes = 4096;  // larger datagrams are sent at once

struct slot {
  std::shared_ptr<DatagramSink> sink;
  std::vector<std::uint8_t> bytes;  // kept from batch to batch
  sockaddr_storage to{};
  socklen_t tolen = 0;
  bool sent = false;
};

// Sends one sink's run of datagrams through SendQueued, reporting each refused one through
// SendFailed and going on with the rest.
void sendAll(DatagramSink& sink, std::span<mmsghdr> msgs) {
  std::size_t done = 0;
  while (done < msgs.size()) {
    const int sent = sink.SendQueued(msgs.subspan(done));
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    const int e = sent < 0 ? -sent : EIO;
    if (e == EINTR) continue;
    // The first of the rest was refused: report it and go on with the others.
    const auto& h = msgs[done].msg_hdr;
    sink.SendFailed(e, std::span(static_cast<const std::uint8_t*>(h.msg_iov->iov_base), h.msg_iov->iov_len),
                    static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    ++done;
  }
}

struct batch {
  int depth = 0;
  bool flushing = false;
  std::size_t n = 0;
  std::array<slot, kMaxQueued> slots;

  void flush() {
    flushing = true;
    // Only the entries set below are read.
    std::array<mmsghdr, kMaxQueued> hdrs;
    std::array<iovec, kMaxQueued> iovs;
    // One sendmmsg per sink, its datagrams in the order they were queued.
    for (std::size_t i = 0; i < n; ++i) {
      if (slots[i].sent) continue;
      DatagramSink* sink = slots[i].sink.get();
      std::size_t k = 0;
      for (std::size_t j = i; j < n; ++j) {
        auto& sl = slots[j];
        if (sl.sent || sl.sink.get() != sink) continue;
        sl.sent = true;
        iovs[k] = iovec{sl.bytes.data(), sl.bytes.size()};
        hdrs[k] = mmsghdr{};
        hdrs[k].msg_hdr.msg_name = sl.tolen ? &sl.to : nullptr;
        hdrs[k].msg_hdr.msg_namelen = sl.tolen;
        hdrs[k].msg_hdr.msg_iov = &iovs[k];
        hdrs[k].msg_hdr.msg_iovlen = 1;
        ++k;
      }
      sendAll(*sink, std::span(hdrs.data(), k));
    }
    for (std::size_t i = 0; i < n; ++i) {
      slots[i].sink.reset();
      slots[i].sent = false;
    }
    n = 0;
    flushing = false;
  }
};

batch& threadBatch() {
  thread_local batch b;
  return b;
}

}  // namespace

bool SendBatchOpen() {
  const auto& b = threadBatch();
  return b.depth > 0 && !b.flushing;
}

SendBatchScope::SendBatchScope() { ++threadBatch().depth; }

SendBatchScope::~SendBatchScope() {
  auto& b = threadBatch();
  if (--b.depth == 0 && b.n > 0) b.flush();
}

bool QueueDatagram(const std::shared_ptr<DatagramSink>& sink, std::span<const std::uint8_t> b, const sockaddr* to,
                   socklen_t tolen) {
  if (!SendBatchOpen()) return false;
  auto& bt = threadBatch();
  if (bt.n == kMaxQueued || b.size() > kMaxBytes || tolen > sizeof(sockaddr_storage)) return false;
  auto& sl = bt.slots[bt.n++];
  sl.sink = sink;
  sl.bytes.assign(b.begin(), b.end());
  sl.tolen = to ? tolen : 0;
  if (sl.tolen) std::memcpy(&sl.to, to, sl.tolen);
  return true;
}

}  // namespace tarnwick::dns
