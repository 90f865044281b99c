/*
 * Parses address and network text into masked 128-bit nets and prepares a list of them for
 * bisection. Loaders cut text into lines, and each line goes through ParseCIDR and NewNet before
 * it is appended. Sort then merges the entries and builds the lookup tables that Contains reads,
 * so it has to run after the last append and before the first lookup.
 */
#include "matcher/netlist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

namespace tarnwick::matcher::netlist {

namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store64(std::uint64_t v, std::uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

constexpr std::uint64_t kMappedWord1 = 0x0000ffff00000000ull;

// The high half of word 1 is address bytes 8 to 11, which are 00 00 ff ff for a mapped IPv4
// address.
bool isMapped(const IPv6& ip) { return ip[0] == 0 && (ip[1] >> 32) == 0xffff; }

IPv6 fromV4(const std::uint8_t* b) {
  return {0, kMappedWord1 | (static_cast<std::uint64_t>(b[0]) << 24) | (static_cast<std::uint64_t>(b[1]) << 16) |
                 (static_cast<std::uint64_t>(b[2]) << 8) | b[3]};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::system_category()),
                         fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Result<IPv6> Conv(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return fromV4(ip.data());
  if (ip.size() == 16) return IPv6{load64(ip.data()), load64(ip.data() + 8)};
  return base::Fail(ErrInvalidIP());
}

IPv6 getMask(unsigned mask) {
  IPv6 m{};
  for (unsigned k = 0; k < 2; ++k) {
    // Leaves the word zero when the prefix ends before it. This also keeps b at 1 or more, since
    // shifting a 64-bit value by 64 is undefined. For mask 104, word 0 is all ones and word 1 gets
    // b = 40, its top 40 bits.
    if (mask <= 64 * k) continue;
    const unsigned b = mask - 64 * k;
    m[k] = b >= 64 ? ~0ull : ~0ull << (64 - b);
  }
  return m;
}

Net NewNet(const IPv6& ip, unsigned mask) {
  if (mask > 128) mask = 128;
  const IPv6 m = getMask(mask);
  return Net{{ip[0] & m[0], ip[1] & m[1]}, static_cast<std::uint8_t>(mask)};
}

std::string Net::String() const {
  char buf[INET6_ADDRSTRLEN];
  std::uint8_t b[16];
  store64(ip[0], b);
  store64(ip[1], b + 8);
  // The test on mask keeps the subtraction below from wrapping. A stored mask of 120 prints as
  // /24.
  if (isMapped(ip) && mask >= 96) {
    ::inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return fmt::format("{}/{}", buf, mask - 96);
  }
  ::inet_ntop(AF_INET6, b, buf, sizeof buf);
  return fmt::format("{}/{}", buf, mask);
}

Result<ParsedIP> ParseIP(std::string_view s) {
  // inet_pton wants a terminated string; no address text is longer than this.
  char buf[64];
  // An embedded NUL would end the string early for inet_pton, which would then accept text with
  // trailing bytes it never saw.
  if (s.empty() || s.size() >= sizeof buf || s.find('\0') != std::string_view::npos) {
    return base::Fail(ErrInvalidIP());
  }
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  std::uint8_t b[16];
  if (::inet_pton(AF_INET, buf, b) == 1) return ParsedIP{fromV4(b), false};
  if (::inet_pton(AF_INET6, buf, b) == 1) {
    const IPv6 ip{load64(b), load64(b + 8)};
    return ParsedIP{ip, !isMapped(ip)};
  }
  return base::Fail(ErrInvalidIP());
}

Result<Net> ParseCIDR(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    auto ip = ParseIP(s);
    if (!ip) return base::Fail(ip.error());
    // 128 is the full width for both families, because an IPv4 address is already in mapped form
    // here.
    return NewNet(ip->ip, 128);
  }
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return base::Fail(ip.error());
  const std::string_view m = s.substr(slash + 1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), n);
  // Parsing has to consume the whole suffix, so "/24x" and a bare "/" both fail.
  if (m.empty() || ec != std::errc() || end != m.data() + m.size() || m.front() == '-' || m.front() == '+') {
    return base::Fail(base::Errorf("invalid cidr mask {}", s));
  }
  if (!ip->v6) {
    // Checked before the shift to the 128-bit scale: /24 becomes 120, while /33 is refused.
    if (n > 32) return base::Fail(base::Errorf("cidr mask {} overflow", s));
    n += 96;
  } else if (n > 128) {
    return base::Fail(base::Errorf("cidr mask {} overflow", s));
  }
  return NewNet(ip->ip, static_cast<unsigned>(n));
}

void List::Sort() {
  if (sorted_) return;
  // Only addresses are compared, so nets with equal addresses come out in no particular order and
  // the merge below has to take the smaller mask.
  std::sort(e_.begin(), e_.end(), [](const Net& a, const Net& b) { return a.ip < b.ip; });
  std::size_t w = 0;
  for (std::size_t i = 0; i < e_.size(); ++i) {
    if (w > 0) {
      Net& last = e_[w - 1];
      if (e_[i].ip == last.ip) {
        last.mask = std::min(last.mask, e_[i].mask);
        continue;
      }
      if (last.Contains(e_[i].ip)) continue;
    }
    // Compacts in place; w never passes i, so no unread entry is overwritten.
    e_[w++] = e_[i];
  }
  e_.resize(w);
  e_.shrink_to_fit();

  hi_.clear();
  hi_.reserve(e_.size());
  for (const Net& n : e_) hi_.push_back(n.ip[0]);
  v4_.clear();
  // The lowest mapped address, ::ffff:0.0.0.0. A wider net that covers the range, such as ::/0,
  // sorts before it and stays out of v4_; Contains tests that entry separately.
  const Net first{{0, kMappedWord1}, 0};
  v4Begin_ = static_cast<std::size_t>(
      std::lower_bound(e_.begin(), e_.end(), first, [](const Net& a, const Net& b) { return a.ip < b.ip; }) -
      e_.begin());
  for (std::size_t i = v4Begin_; i < e_.size() && isMapped(e_[i].ip); ++i) {
    const IPv6 m = getMask(e_[i].mask);
    v4_.push_back({static_cast<std::uint32_t>(e_[i].ip[1]), static_cast<std::uint32_t>(e_[i].ip[1] | ~m[1])});
  }
  v4_.shrink_to_fit();
  sorted_ = true;
}

Error LoadFromText(List& l, std::string_view s) {
  auto n = ParseCIDR(s);
  if (!n) return n.error();
  l.Append(*n);
  return {};
}

Error LoadFromReader(List& l, std::string_view text) {
  std::size_t lineNum = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    const std::size_t taken = lf == std::string_view::npos ? text.size() : lf + 1;
    // The limit counts the line feed, so 65,535 bytes plus a line feed still pass.
    if (taken > kMaxLineLen) return Error::New("line too long");
    text.remove_prefix(taken);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    ++lineNum;
    line = trimSpace(line);
    line = line.substr(0, line.find('#'));
    line = line.substr(0, line.find(' '));
    if (line.empty()) continue;
    if (auto err = LoadFromText(l, line)) return base::Wrapf(err, "invalid data at line #{}: ", lineNum);
  }
  return {};
}

Error LoadFromReader(List& l, std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Error::New("read error");
  return LoadFromReader(l, std::string_view(text));
}

Error LoadFromTextFile(List& l, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return errnoError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Parsing starts once the whole file is in memory, so a failed read leaves the list as it was.
  return LoadFromReader(l, std::string_view(data));
}

}  // namespace tarnwick::matcher::netlist
