// The TLS side of the HTTP/3 client's QUIC handshakes: GnuTLS certificate credentials built once
// per upstream from its TLS settings.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "net/tls_conn.h"

namespace tarnwick::upstream::http::h3 {

// Certificate credentials for the QUIC handshakes of one upstream, built from the TLS settings.
struct TLSSettings {
  std::string ServerName;  // SNI (names only) and the name or IP the certificate must match
  bool InsecureSkipVerify = false;
  std::shared_ptr<gnutls_certificate_credentials_st> Creds;
};
// The trust roots of cfg (its CertPool, or the system's roots), InsecureSkipVerify and ServerName.
base::Result<TLSSettings> NewTLSSettings(const net::TLSConfig& cfg);

}  // namespace tarnwick::upstream::http::h3
