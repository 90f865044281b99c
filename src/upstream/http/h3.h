// DNS over HTTPS over HTTP/3: an http::Client that carries requests over QUIC connections which
// all share one UDP socket, and replaces its whole HTTP/3 client whenever a request fails.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/tls_conn.h"
#include "upstream/http/http.h"

namespace tarnwick::upstream::http {

struct H3Options {
  // host:port that every QUIC connection goes to; a host name is resolved again at each dial.
  std::string DialAddr;
  // The URL's host as written, with its port when it has one ("doh.test:8445", "[::1]:443"). The
  // TLS server name is taken from it (port and brackets removed) when TLSConfig.ServerName is empty.
  std::string ServerHost;
  // ServerName, RootCAs (null: system roots) and InsecureSkipVerify are used. ALPN is always "h3";
  // NextProtos and ClientSessionCache (OpenSSL sessions) are not used by the QUIC handshake.
  net::TLSConfig TLSConfig;
  // Runs on the UDP socket before it is bound (the socket mark); null: nothing.
  net::SocketSetup SocketSetup;
  log::Logger Logger;  // discards everything when left empty
};

// Opens the one UDP socket (any free port, all local addresses, SocketSetup); fails with
// "failed to init udp socket for quic" when that fails. All tasks of the client run on ex. Close()
// closes the socket and with it every QUIC connection; CloseIdleConnections() does nothing.
base::Result<std::shared_ptr<Client>> NewH3Client(asio::any_io_executor ex, const H3Options& o);

}  // namespace tarnwick::upstream::http
