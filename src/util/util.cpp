/*
 * Turns DNS messages into byte-string keys, gathers certificates for TLS contexts, cuts text into
 * parts and combines matcher results. GetMsgKey supplies the storage and PackMsgKey packs into it
 * and replaces the message id; FoldMsgKey is a separate step that evens out a finished key in
 * place. LoadCertPool reads PEM files into a CertPool, whose store Install then shares with an
 * SSL_CTX. The text helpers return views into the caller's text, which must outlive them.
 */
#include "util/util.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tarnwick::util {

// The salt overwrites the two id bytes, so messages that differ only in id give the same key under
// one salt. Salt 0x1234 makes the key start with 0x12, 0x34. The returned view points into buf or
// spill and holds only while that storage is unchanged.
base::Result<std::string_view> PackMsgKey(const dns::Msg& m, std::uint16_t salt, std::span<std::uint8_t> buf,
                                          std::vector<std::uint8_t>& spill) {
  auto packed = m.PackTo(buf, spill);
  if (!packed) return base::Fail(packed.error());
  if (packed->size() < 2) return base::Fail(base::Error::New("packed message shorter than its id"));
  // The packed bytes lie in buf or in spill, both the caller's to write.
  auto* p = const_cast<std::uint8_t*>(packed->data());
  p[0] = static_cast<std::uint8_t>(salt >> 8);
  p[1] = static_cast<std::uint8_t>(salt);
  return std::string_view(reinterpret_cast<const char*>(p), packed->size());
}

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] << 8 | b[off + 1]);
}

// The offset past the name at off (labels, or a pointer that ends it); 0 when it runs past the end.
// With lower set, the labels' ASCII letters are lower-cased on the way.
std::size_t skipName(std::span<std::uint8_t> b, std::size_t off, bool lower) {
  while (off < b.size()) {
    const std::uint8_t l = b[off];
    if (l == 0) return off + 1;
    // A compression pointer takes two bytes and ends the name. It is not followed, so a pointer
    // loop cannot trap the walk.
    if ((l & 0xc0) == 0xc0) return off + 2 <= b.size() ? off + 2 : 0;
    // Rejects the length bytes 0x40 to 0xbf, which leaves plain labels of 1 to 63 bytes.
    if (l & 0xc0) return 0;
    if (off + 1 + l > b.size()) return 0;
    if (lower) {
      for (std::size_t i = off + 1; i <= off + l; ++i) {
        if (b[i] >= 'A' && b[i] <= 'Z') b[i] = static_cast<std::uint8_t>(b[i] + ('a' - 'A'));
      }
    }
    off += 1 + l;
  }
  return 0;
}

}  // namespace

// Works in place and keeps the length, so views of the key stay valid. Malformed input ends the
// walk early, and what was folded up to then stays folded.
void FoldMsgKey(std::span<std::uint8_t> key) {
  if (key.size() < 12) return;
  const std::size_t qd = be16(key, 4);
  const std::size_t records = std::size_t(be16(key, 6)) + be16(key, 8) + be16(key, 10);
  std::size_t off = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    off = skipName(key, off, true);
    if (off == 0 || off + 4 > key.size()) return;
    off += 4;  // type, class
  }
  for (std::size_t i = 0; i < records; ++i) {
    off = skipName(key, off, false);
    // Ten fixed bytes follow a record's name: type, class, TTL and data length, the last at off +
    // 8. With off 30 and a data length of 4, the next record starts at 44.
    if (off == 0 || off + 10 > key.size()) return;
    // Zeroing the payload size lets queries that advertise different sizes share a key; the OPT
    // record's flags and options still tell keys apart.
    if (be16(key, off) == 41) key[off + 2] = key[off + 3] = 0;  // OPT: its class is the payload size
    off += 10 + be16(key, off + 8);
    if (off > key.size()) return;
  }
}

base::Result<std::string> GetMsgKey(const dns::Msg& m, std::uint16_t salt) {
  // One string of the packed size, packed into directly; a longer message (Len() guessed short)
  // lands in spill and is copied.
  std::string key(m.Len(), '\0');
  std::vector<std::uint8_t> spill;
  auto k = PackMsgKey(m, salt, std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()), spill);
  if (!k) return base::Fail(k.error());
  // Equal pointers mean the message was packed into key itself, so only the unused tail is cut
  // off.
  if (k->data() == key.data()) {
    key.resize(k->size());
  } else {
    key.assign(*k);
  }
  return key;
}

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

// The moved-from pool is left with a null store, which Len reports as 0 but Install and
// AppendCertsFromPEM must not be given.
CertPool& CertPool::operator=(CertPool&& o) noexcept {
  if (this != &o) {
    X509_STORE_free(store_);
    store_ = o.store_;
    o.store_ = nullptr;
  }
  return *this;
}

std::size_t CertPool::Len() const {
  return store_ ? static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store_))) : 0;
}

void CertPool::Install(SSL_CTX* ctx) const {
  // SSL_CTX_set_cert_store takes over one reference, so the pool needs another for its own
  // destructor to release.
  X509_STORE_up_ref(store_);
  SSL_CTX_set_cert_store(ctx, store_);
}

// True when at least one certificate was added; a block that does not decode is skipped without
// failing the rest.
bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  bool added = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // Only plain CERTIFICATE blocks count; other blocks (keys, encrypted parts) are passed over.
    if (std::strcmp(name, "CERTIFICATE") == 0 && (header == nullptr || header[0] == '\0')) {
      // d2i_X509 advances the pointer it is given, so a copy keeps data intact for OPENSSL_free.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store_, cert) == 1) added = true;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the input is reported as an error
  return added;
}

// The first file that cannot be read or yields no certificate fails the whole load; an empty list
// gives an empty pool.
base::Result<CertPool> LoadCertPool(std::span<const std::string> files) {
  CertPool pool;
  for (const auto& f : files) {
    std::FILE* fp = std::fopen(f.c_str(), "rb");
    if (!fp) {
      const int e = errno;
      return base::Fail(
          base::Error::FromCode(std::error_code(e, std::generic_category()), "open " + f + ": " + std::strerror(e)));
    }
    std::string pem;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) pem.append(buf, n);
    const bool failed = std::ferror(fp);
    // Saved before fclose, which may change errno.
    const int e = errno;
    std::fclose(fp);
    if (failed) {
      return base::Fail(
          base::Error::FromCode(std::error_code(e, std::generic_category()), "read " + f + ": " + std::strerror(e)));
    }
    if (!pool.AppendCertsFromPEM(pem)) {
      return base::Fail(base::Errorf("no certificate was successfully parsed in {}", f));
    }
  }
  return pool;
}

// Splits at spaces only, and runs of them give no empty parts: "a  b" yields "a" and "b", while a
// tab stays inside its part.
std::vector<std::string_view> SplitLine(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto j = s.find(' ', i);
    const auto end = j == std::string_view::npos ? s.size() : j;
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string_view RemoveComment(std::string_view s, std::string_view symbol) {
  const auto i = s.find(symbol);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

// Cuts at the first separator: "a:b:c" with ":" gives "a" and "b:c". An empty separator puts all
// of s in the second part and counts as found.
Split2 SplitString2(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {"", s, true};
  const auto i = s.find(sep);
  if (i == std::string_view::npos) return {"", "", false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

// Matchers run one after another and stop once the result is settled: with and_ set, true, false,
// true ends at the second. An error ends the run at once, but one from a matcher after the
// deciding one is never seen. An empty list gives false, even for and_.
asio::awaitable<base::Result<bool>> BoolLogic(const base::CancellationPtr& ctx, core::Context& qctx,
                                              std::span<const core::MatcherPtr> matchers, bool and_) {
  bool last = false;
  for (const auto& m : matchers) {
    auto r = co_await m->Match(ctx, qctx);
    if (!r) co_return base::Fail(r.error());
    last = *r;
    if (and_ && !last) co_return false;
    if (!and_ && last) co_return true;
  }
  co_return last;
}

}  // namespace tarnwick::util
