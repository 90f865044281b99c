// Loopback socket pairs: both ends in the test, for code that reads or writes a connected socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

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

}  // namespace tarnwick::testsupport
