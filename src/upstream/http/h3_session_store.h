// The TLS sessions of the HTTP/3 client's last connection per server (not the HTTP/3 session of
// h3_session.h): what a new connection needs to resume the session and send its requests in 0-RTT.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::upstream::http::h3 {

// TLS session tickets and the server's transport parameters of the last connection per server,
// for resumption and 0-RTT.
class SessionStore {
 public:
  struct Ticket {
    std::vector<std::uint8_t> session;  // gnutls_session_get_data2
    ngtcp2_transport_params params{};   // the server's, remembered for 0-RTT
  };
  explicit SessionStore(std::size_t cap) : cap_(cap) {}
  void Put(const std::string& key, Ticket t);
  std::optional<Ticket> Get(const std::string& key) const;

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::list<std::pair<std::string, Ticket>> lru_;
};

}  // namespace tarnwick::upstream::http::h3
