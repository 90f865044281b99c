// HTTP/2 client connections (RFC 9113) with nghttp2's session API.
//
// H2Session is the protocol state of one client connection without any I/O: requests are submitted,
// the server's bytes are fed in, and the bytes to send are taken out. It is not thread-safe.
//
// H2Conn drives one H2Session over an established TLS connection (the one DNS over TLS uses, so
// SOCKS5, the dial address and the socket mark apply as they do there). Many requests share it at
// once; a read loop feeds the session and one writer at a time flushes it. Every session call is
// made under the connection's mutex, which is never held across I/O.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "log/log.h"
#include "net/tls_conn.h"
#include "upstream/http/http.h"

struct nghttp2_session;

namespace tarnwick::upstream::http {

using Clock = std::chrono::steady_clock;

// The parts of an absolute URL a request line or pseudo-headers need.
struct Target {
  std::string scheme;     // "https"
  std::string authority;  // host with its port when the URL has one
  std::string path;       // path and query; "/" when the URL has no path
};
// Splits an absolute http or https URL; an error for anything else.
base::Result<Target> ParseTarget(std::string_view url);

// The state of one request on a session.
struct H2Stream {
  Response resp;
  std::size_t maxBody = 0;
  base::Error err;
  bool done = false;
  // Runs once, when the stream has its answer or its error; called inside the session's callbacks
  // (so under the owner's lock). Must not block.
  std::function<void(H2Stream&)> onDone;
};

class H2Session {
 public:
  // A client session with our SETTINGS already queued.
  static base::Result<std::unique_ptr<H2Session>> New();
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Queues a request; the stream id, or an error when the session takes no more streams.
  base::Result<std::int32_t> Submit(const Target& t, const Request& req, std::shared_ptr<H2Stream> s);
  // Resets a stream whose caller gave up; its onDone does not run any more.
  void Cancel(std::int32_t id);
  // The server's bytes. An error means the connection is broken (a connection error found in
  // them shows in the next TakeOutput).
  base::Error Feed(std::span<const std::uint8_t> in);
  // Appends every byte the session wants to send to out; an error (after the bytes, which carry
  // the GOAWAY) when the session has ended on a connection error.
  base::Error TakeOutput(std::vector<std::uint8_t>& out);
  // Queues a PING; PingAnswered() turns true when its ACK arrives.
  void Ping();
  bool PingOutstanding() const { return pingOutstanding_; }
  // Fails every open stream with err (the connection is gone).
  void FailAll(const base::Error& err);

  std::size_t ActiveStreams() const { return streams_.size(); }
  // Whether a new request may start: no GOAWAY seen, under the server's stream limit.
  bool CanTakeRequest() const;
  // False once the session has nothing more to read or write (after GOAWAY with no streams).
  bool Alive() const;

 private:
  H2Session() = default;
  friend struct h2Callbacks;
  void finish(std::int32_t id, H2Stream& s);

  nghttp2_session* s_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool goaway_ = false;
  bool pingOutstanding_ = false;
};

// One HTTP/2 connection in use by a pool.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  // Starts the read loop on ex. onClosed runs once, from any thread, when the connection ends.
  static std::shared_ptr<H2Conn> Start(asio::any_io_executor ex, net::TLSConnPtr conn, std::unique_ptr<H2Session> s,
                                       log::Logger logger, std::function<void(H2Conn*)> onClosed);

  // One request, bounded by ctx; a caller that gives up resets its stream. ErrConnUnusable() when
  // the connection can take no more requests (the caller may try another).
  asio::awaitable<base::Result<Response>> RoundTrip(base::CancellationPtr ctx, const Target& t, const Request& req,
                                                    std::size_t maxBody);

  bool CanTakeRequest();
  std::size_t ActiveStreams();
  // Housekeeping, called about once a second: the health-check PING after pingAfter of silence,
  // closing when it is not answered within pingTimeout, and closing after idle without streams.
  void Tick(Clock::time_point now, Clock::duration idle, Clock::duration pingAfter, Clock::duration pingTimeout);
  void Close(const base::Error& why);

 private:
  struct Token {};

 public:
  H2Conn(Token, asio::any_io_executor ex, net::TLSConnPtr conn, std::unique_ptr<H2Session> s, log::Logger logger,
         std::function<void(H2Conn*)> onClosed);

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void flush();  // starts the writer unless it runs

  asio::any_io_executor ex_;
  net::TLSConnPtr conn_;
  log::Logger logger_;
  std::function<void(H2Conn*)> onClosed_;

  std::mutex mu_;
  std::unique_ptr<H2Session> s_;
  bool closed_ = false;
  bool writing_ = false;
  Clock::time_point lastRead_;
  Clock::time_point idleSince_;
  Clock::time_point pingSent_;
};

// The error of a request that found its connection unable to take it.
const base::Error& ErrConnUnusable();

// Wrapped by the error of a request whose response header arrived but whose body could not be
// read (the stream or the connection broke in between), so callers can tell the two apart.
const base::Error& ErrBodyRead();
// The error of a failure after the header: "why: http: reading the body failed".
base::Error BodyError(std::string_view why);

}  // namespace tarnwick::upstream::http
