// Cost of one Write and one Read through the connection wrappers on loopback sockets, next to
// the same exchange on bare asio sockets.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/wire/conn.h"
#include "dns/wire/wire.h"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// Times small loopback exchanges in which one coroutine plays both ends, so no second thread takes
// part. Each benchmark builds a connected socket pair first, then passes runLoop a body that holds
// the whole benchmark loop; setup and coroutine start thus stay outside the timing. An iteration
// sends 64 bytes from a and awaits them on b before the next begins, so at most one message is in
// flight. The UDP pair binds both ends to port 0 before connecting, since each connect needs the
// port the system gave the other.
std::pair<udp::socket, udp::socket> udpPair(asio::io_context& io) {
  udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket b(io, {asio::ip::make_address("127.0.0.1"), 0});
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  return {std::move(a), std::move(b)};
}

// Runs body as a coroutine on a single-threaded context until it returns.
template <typename F>
void runLoop(asio::io_context& io, F body) {
  asio::co_spawn(io, std::move(body), asio::detached);
  // Blocks until the body has finished, which keeps the caller's locals that the body captures by
  // reference alive throughout.
  io.run();
}

void BM_AsioUDPWriteRead(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = udpPair(io);
  runLoop(io, [&]() -> asio::awaitable<void> {
    std::uint8_t out[64] = {}, in[512];
    for (auto _ : state) {
      co_await a.async_send(asio::buffer(out), asio::use_awaitable);
      co_await b.async_receive(asio::buffer(in), asio::use_awaitable);
    }
  });
}
BENCHMARK(BM_AsioUDPWriteRead);

void BM_ConnUDPWriteRead(benchmark::State& state) {
  asio::io_context io;
  auto [sa, sb] = udpPair(io);
  auto a = dns::NewUDPConn(std::move(sa));
  auto b = dns::NewUDPConn(std::move(sb));
  const bool deadline = state.range(0) != 0;
  runLoop(io, [&]() -> asio::awaitable<void> {
    std::uint8_t out[64] = {}, in[512];
    for (auto _ : state) {
      // Set anew before each read, so the deadline:1 run minus deadline:0 shows what arming a
      // deadline costs.
      if (deadline) b->SetReadDeadline(dns::Clock::now() + std::chrono::seconds(5));
      auto w = co_await a->Write(out);
      auto r = co_await b->Read(in);
      if (!w || !r) {
        state.SkipWithError("i/o failed");
        // Leaving the loop lets the coroutine return, and with it io.run().
        break;
      }
    }
  });
}
BENCHMARK(BM_ConnUDPWriteRead)->ArgName("deadline")->Arg(0)->Arg(1);

void BM_ConnTCPFrameWriteRead(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket sa(io);
  // A blocking connect works before accept is called: the kernel completes the handshake in the
  // listen queue, where acc.accept() then finds the connection.
  sa.connect(acc.local_endpoint());
  auto a = dns::NewTCPConn(std::move(sa));
  auto b = dns::NewTCPConn(acc.accept());
  runLoop(io, [&]() -> asio::awaitable<void> {
    std::uint8_t payload[64] = {};
    for (auto _ : state) {
      auto w = co_await dns::WriteRawMsgToTCP(*a, payload);
      auto r = co_await dns::ReadRawMsgFromTCP(*b);
      if (w.err || r.err) {
        state.SkipWithError("i/o failed");
        break;
      }
    }
  });
}
BENCHMARK(BM_ConnTCPFrameWriteRead);

}  // namespace
