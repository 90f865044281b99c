// A fake connection that plays a script of read steps and records what is written, for tests of
// the code that reads framed messages off a connection: how it copes with bytes that arrive in any
// split, with a peer that goes quiet, closes or fails.
//
//   auto c = std::make_shared<ScriptedConn>(std::vector{
//       ScriptedConn::Data("\x00\x03ab"), ScriptedConn::Block(), ScriptedConn::Data("c"),
//       ScriptedConn::Eof()});
//   ... the code under test reads "\x00\x03ab", then waits ...
//   c->Release();  // ... and now reads "c", then the end of the stream
//
// Steps, taken in turn by the read calls:
//   Data(bytes)  a stream read takes up to its buffer's size of them; what is left stays for the
//                next read. A datagram read takes the whole step, its tail lost when it does not
//                fit. Data("") is a read that returns 0 bytes.
//   Block()      the read waits until Release(), the read deadline (ErrTimeout()) or Close()
//                (ErrClosed()); TryRead on a datagram connection reports "would wait" without
//                waiting. Release() may come before the read reaches the step.
//   Eof()        the end of the stream: this read and every later one fail with ErrEOF().
//   Fail(err)    this read fails with err; the next read takes the next step.
// Past the last step every read fails with ErrEOF().
//
// Thread-safety: as a Conn; Release(), Close() and the deadlines may come from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "dns/wire/conn.h"

namespace tarnwick::testsupport {

namespace asio = boost::asio;

class ScriptedConn : public dns::Conn {
 public:
  struct Step {
    enum class Kind { Data, Block, Eof, Fail };
    Kind kind;
    std::string bytes;
    base::Error err;
  };
  static Step Data(std::string bytes) { return {Step::Kind::Data, std::move(bytes), {}}; }
  static Step Block() { return {Step::Kind::Block, {}, {}}; }
  static Step Eof() { return {Step::Kind::Eof, {}, {}}; }
  static Step Fail(base::Error err) { return {Step::Kind::Fail, {}, std::move(err)}; }

  explicit ScriptedConn(std::vector<Step> script, bool datagram = false)
      : script_(std::move(script)), datagram_(datagram) {}

  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    using namespace asio::experimental::awaitable_operators;
    reads_.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
      std::shared_ptr<base::Signal> wake;
      dns::Clock::time_point deadline;
      {
        std::lock_guard lk(mu_);
        if (auto r = takeLocked(buf)) co_return *r;
        // A Block step with no release yet: wait for one, for the deadline or for Close().
        wake = wake_ = std::make_shared<base::Signal>();
        deadline = readDeadline_;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      co_await (wake->Wait() || timer.async_wait(asio::use_awaitable));
    }
  }

  std::optional<base::Result<std::size_t>> TryRead(std::span<std::uint8_t> buf) override {
    if (!datagram_) return std::nullopt;
    reads_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    return takeLocked(buf);
  }

  asio::awaitable<base::Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) co_return base::Fail(dns::ErrClosed());
    written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }

  void SetReadDeadline(dns::Clock::time_point t) override {
    std::lock_guard lk(mu_);
    readDeadline_ = t;
    wakeLocked();
  }
  void SetWriteDeadline(dns::Clock::time_point) override {}

  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    wakeLocked();
  }
  bool IsDatagram() const override { return datagram_; }
  std::optional<asio::ip::address> RemoteIP() const override { return asio::ip::make_address("127.0.0.1"); }

  // Adds a step at the end of the script, for answers that depend on what was written.
  void Append(Step step) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(step));
  }

  // Lets the read at the next Block step go on.
  void Release() {
    std::lock_guard lk(mu_);
    ++released_;
    wakeLocked();
  }

  // Every byte written so far, in order.
  std::string Written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  // The read calls made so far, TryRead included.
  int Reads() const { return reads_.load(std::memory_order_relaxed); }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  // The result of a read at the current step, or empty when it has to wait.
  std::optional<base::Result<std::size_t>> takeLocked(std::span<std::uint8_t> buf) {
    for (;;) {
      if (closed_) return base::Fail(dns::ErrClosed());
      if (dns::Clock::now() >= readDeadline_) return base::Fail(dns::ErrTimeout());
      if (pos_ == script_.size()) return base::Fail(dns::ErrEOF());
      Step& s = script_[pos_];
      switch (s.kind) {
        case Step::Kind::Data: {
          const std::size_t left = s.bytes.size() - off_;
          const std::size_t n = std::min(buf.size(), left);
          std::memcpy(buf.data(), s.bytes.data() + off_, n);
          off_ += n;
          if (datagram_ || off_ == s.bytes.size()) {
            ++pos_;
            off_ = 0;
          }
          return n;
        }
        case Step::Kind::Block:
          if (released_ == 0) return std::nullopt;
          --released_;
          ++pos_;
          continue;
        case Step::Kind::Eof:
          return base::Fail(dns::ErrEOF());
        case Step::Kind::Fail:
          ++pos_;
          return base::Fail(s.err);
      }
    }
  }

  void wakeLocked() {
    if (wake_) wake_->Fire();
  }

  mutable std::mutex mu_;
  std::vector<Step> script_;
  std::size_t pos_ = 0, off_ = 0;  // the current step, and the bytes of it already read
  int released_ = 0;
  bool closed_ = false;
  dns::Clock::time_point readDeadline_ = dns::Clock::time_point::max();
  std::shared_ptr<base::Signal> wake_;
  std::string written_;
  std::atomic<int> reads_{0};
  const bool datagram_;
};

}  // namespace tarnwick::testsupport
