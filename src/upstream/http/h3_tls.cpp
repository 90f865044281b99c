/*
 * Turns the TLS settings of an upstream into GnuTLS credentials, taking trust roots either from
 * the configured OpenSSL store or from the system.
 */
#include "upstream/http/h3_tls.h"

#include <gnutls/x509.h>
#include <openssl/x509.h>

namespace tarnwick::upstream::http::h3 {

base::Result<TLSSettings> NewTLSSettings(const net::TLSConfig& cfg) {
  gnutls_certificate_credentials_t c = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&c); rv != 0) {
    return base::Fail(base::Errorf("tls: {}", gnutls_strerror(rv)));
  }
  TLSSettings s;
  // From here the shared pointer owns c, so the error returns below free it too.
  s.Creds.reset(c, gnutls_certificate_free_credentials);
  s.ServerName = cfg.ServerName;
  s.InsecureSkipVerify = cfg.InsecureSkipVerify;
  // With verification switched off no roots are loaded.
  if (cfg.InsecureSkipVerify) return s;
  if (cfg.RootCAs) {
    // Our roots live in an OpenSSL store; hand each certificate to GnuTLS in DER form.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(cfg.RootCAs->Store());
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
      X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
      // A store can also hold revocation lists, which yield no certificate.
      if (!x) continue;
      unsigned char* der = nullptr;
      // With der null, OpenSSL allocates the buffer, which is released right after GnuTLS has
      // parsed it and before rv is checked, so the error path frees it too.
      int n = i2d_X509(x, &der);
      if (n <= 0) continue;
      gnutls_datum_t d{der, static_cast<unsigned>(n)};
      int rv = gnutls_certificate_set_x509_trust_mem(c, &d, GNUTLS_X509_FMT_DER);
      OPENSSL_free(der);
      if (rv < 0) return base::Fail(base::Errorf("tls: add root certificate: {}", gnutls_strerror(rv)));
    }
  } else if (int rv = gnutls_certificate_set_x509_system_trust(c); rv < 0) {
    return base::Fail(base::Errorf("tls: load system roots: {}", gnutls_strerror(rv)));
  }
  return s;
}

}  // namespace tarnwick::upstream::http::h3
