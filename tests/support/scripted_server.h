// A small DNS server on 127.0.0.1 for tests that must control what an upstream does: delays,
// drops, wrong ids, duplicates, garbage, truncated or zero-length frames, closed connections.
//
// It listens on one port for UDP and TCP (length-prefixed frames) and runs on a thread of its own.
// For every query it decodes, it calls the test's script, which returns the steps to take:
//
//   testsupport::ScriptedServer srv([](const testsupport::Received& r) -> std::vector<testsupport::Step> {
//     if (r.query.question[0].name == slowName) return {testsupport::Answer(300ms)};
//     if (r.index == 2) return {testsupport::Close()};
//     return {testsupport::Answer()};                 // an empty list drops the query
//   });
//   ... dial srv.TCPEndpoint() / srv.UDPEndpoint() ...
//   EXPECT_TRUE(srv.WaitFor([&] { return srv.QueryCount() == 2; }));
//
// The steps for one query run in order, each after its own delay (counted from the step before);
// steps of different queries run independently, so delayed answers of earlier queries can arrive
// after later ones. The script is called on the server's thread; it must not block.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dns/msg.h"

namespace tarnwick::testsupport {

struct Received {
  dns::Msg query;
  std::size_t index = 0;  // order of arrival over UDP and all TCP connections, from 0
  std::size_t conn = 0;   // TCP: number of the connection it came on, from 1; UDP: 0
  bool tcp = false;
};

struct Step {
  enum class Kind { Answer, Raw, Close };
  Kind kind = Kind::Answer;
  std::chrono::milliseconds delay{0};
  // Answer: a reply to the query (same id and question, NOERROR, one A record 192.0.2.1 TTL 300).
  std::optional<std::uint16_t> id;      // send this id instead of the query's
  std::function<void(dns::Msg&)> edit;  // change the reply before it is sent
  std::vector<std::uint8_t> bytes;      // Raw: sent as they are (on TCP without any prefix)
};

inline Step Answer(std::chrono::milliseconds delay = {}) { return Step{Step::Kind::Answer, delay, {}, {}, {}}; }
inline Step AnswerWithId(std::uint16_t id, std::chrono::milliseconds delay = {}) {
  return Step{Step::Kind::Answer, delay, id, {}, {}};
}
inline Step AnswerEdited(std::function<void(dns::Msg&)> edit, std::chrono::milliseconds delay = {}) {
  return Step{Step::Kind::Answer, delay, {}, std::move(edit), {}};
}
inline Step Raw(std::vector<std::uint8_t> bytes, std::chrono::milliseconds delay = {}) {
  return Step{Step::Kind::Raw, delay, {}, {}, std::move(bytes)};
}
// TCP: closes the connection the query came on. UDP: does nothing.
inline Step Close(std::chrono::milliseconds delay = {}) { return Step{Step::Kind::Close, delay, {}, {}, {}}; }

// payload preceded by its length as a 16-bit big-endian number (for Raw steps on TCP).
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& payload);

using Script = std::function<std::vector<Step>(const Received&)>;

class ScriptedServer {
 public:
  // Binds UDP and TCP on 127.0.0.1 on one free port and starts serving. Throws when it cannot bind.
  explicit ScriptedServer(Script script);
  // Stops serving and closes every socket.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t Port() const;
  boost::asio::ip::udp::endpoint UDPEndpoint() const;
  boost::asio::ip::tcp::endpoint TCPEndpoint() const;

  // Every query decoded so far, in order of arrival.
  std::vector<Received> Queries() const;
  std::size_t QueryCount() const;
  // TCP connections accepted so far, and those still open (neither side has closed them).
  std::size_t Accepted() const;
  std::size_t OpenConnections() const;

  // Polls pred every 10 ms until it holds or the timeout passes; returns its last value.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::testsupport
