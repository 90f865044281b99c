// Sends one query to one upstream endpoint and returns the response that belongs to it, over
// pipelined, reusable or single-use connections.
//
// The owner supplies three operations (dial, write one message, read one message) and picks the
// mode with the fields of TransportOpts:
//   - IdleTimeout < 0: every query dials its own connection, closed when the query ends;
//   - EnablePipeline: many queries in flight per connection; each query gets a fresh id on its
//     connection (1, 2, ...) and answers are matched by that id, then given back with the caller's
//     id. Up to MaxConns connections are opened before busy ones are shared. This is also how UDP
//     queries are multiplexed over a few connected datagram sockets;
//   - otherwise reusable connections: one query at a time per connection, kept in an idle pool for
//     IdleTimeout after a successful exchange. A connection from the pool that turns out dead is
//     replaced silently. With MaxConns > 0 at most MaxConns are open or being dialled; a query
//     beyond that waits, within its context, for one to go idle or away.
//
// Usage (from a coroutine on any executor):
//   auto t = upstream::Transport::New(ex, std::move(opts));
//   auto r = co_await t->ExchangeContext(ctx, query);   // r: Result<MsgPtr>
//   t->Close();                                          // later calls fail with ErrTransportClosed()
//
// Notes for owners:
//   - ExchangeContext takes its arguments by reference: co_await it directly (do not co_spawn it
//     with references to temporaries). The query is never changed and need not outlive the call.
//   - The caller's context bounds the wait; when it ends, its error is returned at once. Reusable
//     mode finishes the started exchange in the background (the connection goes back to the pool
//     when that still succeeds); this is why that mode keeps its own copy of the query.
//   - DialFunc is called from the transport's own tasks with a context the transport made (5 s for
//     pipelined connections, DialTimeout for reusable ones) or, without reuse, with the caller's
//     context. It must honour that context.
//   - WriteFunc/ReadFunc are the wire functions (dns::WriteMsgToTCP, dns::ReadMsgFromTCP,
//     dns::WriteMsgToUDP, dns::ReadMsgFromUDP with a size bound in a lambda) or a test's own. The
//     transport sets all deadlines itself; the functions set none.
//   - Dial, write and read errors come back unchanged (pipelined mode retries a failure on a
//     connection that already existed up to three times). The four errors below are the reasons
//     connections are closed with; they reach callers as the result of an exchange that was
//     waiting on a connection closed for that reason, compared with Error::Is.
//   - Every answer is checked against its query (dns::AnswerMismatch; pipelined mode compares
//     the connection's id by its lookup). A mismatch fails that exchange alone with an error that
//     Is ErrMismatchedAnswer(), and a reusable connection that gave one is closed, not pooled (its
//     stream may be out of step). With DropMismatchedAnswers (datagrams) a mismatch is dropped
//     instead, like a stray, and the exchange keeps waiting for its answer until its deadline, so
//     whoever can race the upstream cannot end it by answering first. Either way it is counted
//     (RejectedAnswers) and logged at debug level.
//   - Tasks run on the executor given to New. Connection tasks do not keep the transport alive;
//     destroying it closes everything as Close does. A task that throws (a DialFunc, WriteFunc or
//     ReadFunc that throws instead of returning its error) is logged at error level with Name;
//     its connection is closed and the exchanges waiting on it fail with that error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "dns/msg.h"
#include "dns/wire/conn.h"
#include "dns/wire/wire.h"
#include "log/log.h"
#include "upstream/upstream.h"

namespace tarnwick::upstream {

// Connections are closed with one of these, compared by identity.
const base::Error& ErrEOL();              // "end of life"
const base::Error& ErrTransportClosed();  // "transport has been closed"
const base::Error& ErrIdleTimeout();      // "idle timeout"
const base::Error& ErrDeadConnection();   // "dead connection"

// Wrapped with the reason when an answer does not answer its query.
const base::Error& ErrMismatchedAnswer();  // "answer does not match its query"
// The error of an exchange whose answer did not answer its query: "<reason>: " and
// ErrMismatchedAnswer().
base::Error MismatchedAnswer(const char* reason);

// Answers taken from no upstream since the process started because they did not match their
// query (or, over UDP, did not unpack); read by diagnostics and metrics.
std::uint64_t RejectedAnswers();
// Counts one such answer and logs it at debug level, a few lines a second at most since anyone
// who can reach the socket can cause it. qname is the asked name when it is known.
void NoteRejectedAnswer(const log::Logger& logger, std::string_view reason, const dns::Name* qname = nullptr);
// The same for an answer to query, named by its first question.
inline void NoteRejectedAnswer(const log::Logger& logger, std::string_view reason, const dns::Msg& query) {
  NoteRejectedAnswer(logger, reason, query.question.empty() ? nullptr : &query.question.front().name);
}

struct TransportOpts {
  log::Logger Logger;  // debug lines ("connection closed", "retrying pipeline connection"); default discards
  // Names the upstream (its address) in the error line of a transport task that threw.
  std::string Name;
  // Opens one connection; bounded by the context it is given.
  std::function<asio::awaitable<base::Result<dns::ConnPtr>>(const base::CancellationPtr&)> DialFunc;
  std::function<asio::awaitable<dns::MsgWrite>(dns::Conn&, const dns::Msg&)> WriteFunc;
  std::function<asio::awaitable<dns::MsgRead>(dns::Conn&)> ReadFunc;
  // Optional: reads a message at once when one is already there, without a coroutine (empty when
  // it would wait); the pipelined read loop tries it before ReadFunc, which may then go straight
  // to waiting.
  std::function<std::optional<dns::MsgRead>(dns::Conn&)> TryReadFunc;
  // Optional, pipelined mode: writes one packed message (dns::WriteRawMsgToUDP/TCP). With it the
  // query is packed once and its connection id patched into the packed bytes, so the message itself
  // is never copied; a query that does not pack then fails alone instead of closing the connection.
  std::function<asio::awaitable<dns::MsgWrite>(dns::Conn&, std::span<const std::uint8_t>)> WriteRawFunc;
  // Pipelined mode over a stream: read the answers through one dns::FrameReader per connection
  // (many answers per read) instead of ReadFunc and TryReadFunc.
  bool FramedStream = false;
  std::chrono::nanoseconds DialTimeout{0};  // reusable connections only; <= 0: 5 s
  std::chrono::nanoseconds IdleTimeout{0};  // < 0: no reuse; 0: 10 s
  bool EnablePipeline = false;
  // Datagram transports: drop an answer that does not match its query and keep waiting, instead
  // of failing the exchange.
  bool DropMismatchedAnswers = false;
  int MaxConns = 0;                   // pipelined: <= 0 means 2; reusable: <= 0 means no limit
  std::uint16_t MaxQueryPerConn = 0;  // pipelined only: ids handed out per connection; 0: 65535
};

class Transport : public Upstream {
 public:
  // Tasks (dials, read loops, background reads, idle timers) run on ex. DialFunc, WriteFunc and
  // ReadFunc are required: without one the process ends (log::Fatal), a programming error.
  static std::shared_ptr<Transport> New(asio::any_io_executor ex, TransportOpts opts);

  asio::awaitable<base::Result<dns::MsgPtr>> ExchangeContext(const base::CancellationPtr& ctx,
                                                             const dns::Msg& q) override = 0;
  // Closes pipelined connections with no query in flight and every idle reusable connection.
  void CloseIdleConnections() override = 0;
  // Shuts the transport down for good; always returns an empty error.
  base::Error Close() override = 0;

 protected:
  Transport() = default;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace tarnwick::upstream
