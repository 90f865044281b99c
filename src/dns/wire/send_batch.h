// Datagrams written on a thread while a SendBatchScope is open there are queued and go out when
// the outermost scope closes: one sendmmsg per socket for all of them. The UDP serving loop opens a
// scope while it starts a batch of received queries, and the upstream read loop while it hands out
// a run of answers already queued, so that the upstream queries and client answers made there cost
// one system call per socket and wake the peer once instead of once per datagram.
//
// A scope never spans a wait: it is opened and closed by synchronous code, so nothing queued waits
// longer than the run of work that queued it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnwick::dns {

// The owner of a socket that datagrams can be queued for.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends msgs (headers filled in) with sendmmsg, under whatever guard the socket needs: how many
  // went out, or -errno for the first one when none did.
  virtual int SendQueued(std::span<mmsghdr> msgs) = 0;
  // A queued datagram that the kernel refused with errno e (EAGAIN included): the sink reports,
  // retries or drops it.
  virtual void SendFailed(int e, std::span<const std::uint8_t> b, const sockaddr* to, socklen_t tolen) = 0;
};

class SendBatchScope {
 public:
  SendBatchScope();
  ~SendBatchScope();  // the outermost scope sends what was queued
  SendBatchScope(const SendBatchScope&) = delete;
  SendBatchScope& operator=(const SendBatchScope&) = delete;
};

// Whether a scope is open on this thread.
bool SendBatchOpen();

// Queues a copy of b for sink; to is null for a connected socket. False when no scope is open on
// this thread, the batch is full or b is large: the caller then sends it itself.
bool QueueDatagram(const std::shared_ptr<DatagramSink>& sink, std::span<const std::uint8_t> b, const sockaddr* to,
                   socklen_t tolen);

}  // namespace tarnwick::dns
