// What the shared UDP socket and the QUIC connections on it must agree on; included by those two
// only.
#pragma once

#include <cstddef>

namespace tarnwick::upstream::http::h3 {

// The length of the connection IDs we issue. Short-header packets do not carry it, so the socket
// needs it to read the destination ID that picks the connection.
inline constexpr std::size_t kCIDLen = 16;

}  // namespace tarnwick::upstream::http::h3
