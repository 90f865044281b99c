// Loopback socket pairs and a way to run a coroutine to completion, for the wire-layer tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A TCP connection over 127.0.0.1: first end on ex, second end on peer_ex.
template <typename Ex1, typename Ex2>
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> TCPPair(Ex1 ex, Ex2 peer_ex) {
  asio::ip::tcp::acceptor acc(peer_ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ex);
  a.connect(acc.local_endpoint());
  asio::ip::tcp::socket b = acc.accept();
  return {std::move(a), std::move(b)};
}

// Two UDP sockets on 127.0.0.1 connected to each other.
template <typename Ex1, typename Ex2>
std::pair<asio::ip::udp::socket, asio::ip::udp::socket> UDPPair(Ex1 ex, Ex2 peer_ex) {
  asio::ip::udp::socket a(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket b(peer_ex, {asio::ip::make_address("127.0.0.1"), 0});
  a.connect(b.local_endpoint());
  b.connect(a.local_endpoint());
  return {std::move(a), std::move(b)};
}

// Runs aw on a pool of threads and returns its result.
template <typename T>
T RunOn(asio::thread_pool& pool, asio::awaitable<T> aw) {
  return asio::co_spawn(pool, std::move(aw), asio::use_future).get();
}

inline asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tarnwick::testing
