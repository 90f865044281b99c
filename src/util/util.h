// Small shared helpers: the client address of a query, the cache key of a query, a trust store
// from certificate files, text splitting, the and/or combination of matchers, and a non-blocking
// test of a signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "core/chain.h"
#include "dns/msg.h"

typedef struct x509_store_st X509_STORE;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarnwick::util {

namespace asio = boost::asio;

// The IP part of an address, in the form the address holds it (4 or 16 bytes).
inline std::optional<asio::ip::address> GetIPFromAddr(const asio::ip::udp::endpoint& ep) { return ep.address(); }
inline std::optional<asio::ip::address> GetIPFromAddr(const asio::ip::tcp::endpoint& ep) { return ep.address(); }
inline std::optional<asio::ip::address> GetIPFromAddr(const asio::ip::address& a) { return a; }
inline std::optional<asio::ip::address> GetIPFromAddr(const asio::ip::network_v4& n) { return n.address(); }
inline std::optional<asio::ip::address> GetIPFromAddr(const asio::ip::network_v6& n) { return n.address(); }

// The cache key of a query: the 16-bit salt (big-endian) followed by the wire form of m from byte
// 2 on, so only the ID is left out. Packed afresh, compressed only when m says so.
base::Result<std::string> GetMsgKey(const dns::Msg& m, std::uint16_t salt);
// The same key packed into buf, or into spill when m does not fit there, so that making it allocates
// nothing; the view points into whichever of the two holds it.
base::Result<std::string_view> PackMsgKey(const dns::Msg& m, std::uint16_t salt, std::span<std::uint8_t> buf,
                                          std::vector<std::uint8_t>& spill);
// Folds a key made by PackMsgKey or GetMsgKey, in place, so that queries with one answer share it:
// the question's name in lower case (0x20 case randomisation, RFC 4343) and the EDNS0 payload size
// set to 0 (the answer does not depend on it; the server truncates to each client's own size).
// Bytes that are not a well-formed message are left as they are from the first fault on.
void FoldMsgKey(std::span<std::uint8_t> key);

// A trust store of certificates. Owns its X509_STORE; Install() shares it with a TLS context.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(CertPool&& o) noexcept : store_(o.store_) { o.store_ = nullptr; }
  CertPool& operator=(CertPool&& o) noexcept;
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  X509_STORE* Store() const { return store_; }
  // Number of distinct certificates in the store.
  std::size_t Len() const;
  // Makes ctx verify peers against this store (ctx takes its own reference).
  void Install(SSL_CTX* ctx) const;

  // Adds every PEM certificate in pem; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);

 private:
  X509_STORE* store_;
};

// Reads each file in order and adds its PEM certificates. A read error is returned as it is; a
// file that yields no certificate fails with "no certificate was successfully parsed in <file>".
base::Result<CertPool> LoadCertPool(std::span<const std::string> files);

// Words of s split at single spaces (only the space character), empty pieces dropped. The views
// point into s.
std::vector<std::string_view> SplitLine(std::string_view s);
// s before the first occurrence of symbol, or all of s.
std::string_view RemoveComment(std::string_view s, std::string_view symbol);

struct Split2 {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
// s around the first occurrence of sep; an empty sep gives ("", s, true), an absent one ("", "", false).
Split2 SplitString2(std::string_view s, std::string_view sep);

// Asks the matchers in order: with and_ set, the first non-match gives false; otherwise the first
// match gives true. A matcher error ends the walk and is returned as it is. An empty list is false.
asio::awaitable<base::Result<bool>> BoolLogic(const base::CancellationPtr& ctx, core::Context& qctx,
                                              std::span<const core::MatcherPtr> matchers, bool and_);

// True when the signal has fired; never blocks.
inline bool ClosedChan(const base::Signal& s) { return s.Fired(); }
inline bool ClosedChan(const base::Cancellation& c) { return c.Done(); }

}  // namespace tarnwick::util
