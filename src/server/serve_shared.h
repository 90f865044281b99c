// What the UDP and TCP servers share and nothing else uses: the close-once wrapper of a socket,
// the packing of an answer and the log lines that clients set off.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "dns/msg.h"
#include "dns/wire/pack.h"
#include "log/log.h"

namespace tarnwick::server::detail {

inline base::Error errFromErrno(int e) { return base::Error::FromCode(std::error_code(e, std::system_category())); }

// The answer packed for sending (its own bytes when untouched, else written anew with compressed
// names). One that cannot be packed (too large, too many records) becomes a SERVFAIL for its
// question, so the client hears that its query failed instead of nothing. `lost` is then the
// packing error.
inline base::Result<dns::Packed> packAnswer(const dns::Msg& m, base::Error& lost) {
  auto p = dns::PackBuffer(m);
  if (p) return p;
  lost = p.error();
  dns::Msg fail;
  fail.SetRcode(m, dns::RcodeServerFailure);
  fail.hdr.recursion_available = m.hdr.recursion_available;
  return dns::PackBuffer(fail);
}

// The error a writer reports after a SERVFAIL went out in place of the answer.
inline base::Error answerReplaced(const base::Error& lost) {
  return base::Wrapf(lost, "answer replaced by SERVFAIL: ");
}

// The lines below are set off by what clients send, so each kind is held to a few a second. The
// bytes of an invalid message are shown only at debug level.
void logInvalidMsg(const log::Logger& logger, const base::Error& err, std::span<const std::uint8_t> msg);

// A message with QR set is an answer, not a query: no server answers it, and forwarding it would
// only hold it until its deadline.
template <typename ClientText>
void logResponseDropped(const log::Logger& logger, ClientText client) {
  static log::RateLimit limit;
  if (std::uint64_t held; logger.Enabled(log::Level::Debug) && limit.Allow(held)) {
    logger.Debug("response from a client dropped", {log::String("client", client()), log::Suppressed(held)});
  }
}

void logHandlerErr(const log::Logger& logger, const base::Error& err);

// A query task that ended with an exception: its query goes unanswered, and the line says which
// and why. Only inside a catch block; q may be null when the query is no longer held.
void logQueryException(const log::Logger& logger, const dns::Msg* q,
                       const std::optional<boost::asio::ip::address>& client);

// A socket or listener that is closed once; the result of that close is remembered and returned
// by every later call.
template <typename Sock>
class closedOnce {
 public:
  explicit closedOnce(Sock s) : sock(std::move(s)) {}
  // Only where nothing else can use the socket at the same time.
  base::Error closeNow() {
    std::lock_guard lk(mu_);
    if (!done_) {
      done_ = true;
      boost::system::error_code ec;
      sock.close(ec);
      if (ec) err_ = base::Error::FromCode(ec);
    }
    return err_;
  }
  // The remembered result; f runs under the same lock, before any close when done is false.
  template <typename F>
  base::Error withState(F f) {
    std::lock_guard lk(mu_);
    f(done_);
    return err_;
  }
  Sock sock;

 private:
  std::mutex mu_;
  bool done_ = false;
  base::Error err_;
};

}  // namespace tarnwick::server::detail
