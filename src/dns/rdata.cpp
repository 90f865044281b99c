// Typed access to the RDATA of A, AAAA, SOA and OPT records.
#include <cstring>

#include "dns/msg.h"

namespace tarnwick::dns {

namespace {

// Most significant byte first, as DNS sends it: 0x1234 is appended as 0x12, 0x34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Length of the uncompressed name at the start of b, or 0 when b does not start with one.
std::size_t nameLen(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size() && b[i] != 0) {
    // This also turns away compression pointers, whose first byte is 0xC0 or more.
    if (b[i] > 63) return 0;
    i += 1 + b[i];
  }
  // The loop stops at the closing zero or, for a cut-off name, at or past the end of b; only the
  // first is a name. The root alone yields 1, which leaves 0 free to mean failure.
  if (i >= b.size() || i + 1 > 255) return 0;
  return i + 1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> AAddr(const RR& rr) {
  // The size test keeps the fixed four-byte copy within the RDATA.
  if (rr.type != TypeA || rr.rdata.size() != 4) return std::nullopt;
  std::array<std::uint8_t, 4> a;
  std::memcpy(a.data(), rr.rdata.data(), 4);
  return a;
}

std::optional<std::array<std::uint8_t, 16>> AAAAAddr(const RR& rr) {
  if (rr.type != TypeAAAA || rr.rdata.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> a;
  std::memcpy(a.data(), rr.rdata.data(), 16);
  return a;
}

RR NewA(const Name& owner, std::uint32_t ttl, const std::array<std::uint8_t, 4>& addr) {
  return RR{owner, TypeA, ClassINET, ttl, Bytes(addr)};
}

RR NewAAAA(const Name& owner, std::uint32_t ttl, const std::array<std::uint8_t, 16>& addr) {
  return RR{owner, TypeAAAA, ClassINET, ttl, Bytes(addr)};
}

Result<SOA> ParseSOA(const RR& rr) {
  if (rr.type != TypeSOA) return base::Fail(Error::New("dns: not an SOA record"));
  auto rd = rr.rdata.span();
  std::size_t ns_len = nameLen(rd);
  std::size_t mbox_len = ns_len ? nameLen(rd.subspan(ns_len)) : 0;
  // The size must match exactly, so trailing bytes are refused as well as missing ones. The 20
  // bytes are five 32-bit counters; with two root names the RDATA is 1 + 1 + 20 = 22 bytes.
  if (!ns_len || !mbox_len || rd.size() != ns_len + mbox_len + 20) {
    return base::Fail(Error::New("dns: malformed SOA rdata"));
  }
  SOA soa;
  // nameLen has already held each label to 63 bytes and the name to 255, which is what allows the
  // unchecked constructor here.
  soa.ns = Name::FromWireUnchecked({reinterpret_cast<const char*>(rd.data()), ns_len});
  soa.mbox = Name::FromWireUnchecked({reinterpret_cast<const char*>(rd.data() + ns_len), mbox_len});
  const std::uint8_t* p = rd.data() + ns_len + mbox_len;
  soa.serial = get32(p);
  soa.refresh = get32(p + 4);
  soa.retry = get32(p + 8);
  soa.expire = get32(p + 12);
  soa.minttl = get32(p + 16);
  return soa;
}

// The order written here must match the offsets ParseSOA reads, and the names go in uncompressed
// because nameLen accepts no pointers.
RR NewSOA(const Name& owner, std::uint32_t ttl, const SOA& soa) {
  std::vector<std::uint8_t> rd;
  rd.reserve(soa.ns.WireLen() + soa.mbox.WireLen() + 20);
  rd.insert(rd.end(), soa.ns.Wire().begin(), soa.ns.Wire().end());
  rd.insert(rd.end(), soa.mbox.Wire().begin(), soa.mbox.Wire().end());
  put32(rd, soa.serial);
  put32(rd, soa.refresh);
  put32(rd, soa.retry);
  put32(rd, soa.expire);
  put32(rd, soa.minttl);
  return RR{owner, TypeSOA, ClassINET, ttl, Bytes(rd)};
}

// Empty RDATA gives an empty list, not an error, while one malformed option fails the whole call
// and discards those already read.
Result<std::vector<EdnsOption>> OptOptions(const RR& opt) {
  if (opt.type != TypeOPT) return base::Fail(Error::New("dns: not an OPT record"));
  std::vector<EdnsOption> out;
  auto rd = opt.rdata.span();
  std::size_t p = 0;
  while (p < rd.size()) {
    if (p + 4 > rd.size()) return base::Fail(Error::New("dns: malformed EDNS0 option"));
    std::uint16_t code = get16(rd.data() + p);
    std::size_t len = get16(rd.data() + p + 2);
    // With 6 bytes of RDATA and a first option claiming 3 bytes of data, 0 + 4 + 3 = 7 exceeds 6
    // and the record is refused.
    if (p + 4 + len > rd.size()) return base::Fail(Error::New("dns: malformed EDNS0 option"));
    out.push_back(EdnsOption{code, std::vector<std::uint8_t>(rd.begin() + p + 4, rd.begin() + p + 4 + len)});
    // Even an option without data moves p on by its 4-byte header, so the loop ends.
    p += 4 + len;
  }
  return out;
}

RR NewOPT(std::uint16_t udp_size, std::span<const EdnsOption> options, bool dnssec_ok) {
  std::vector<std::uint8_t> rd;
  for (const auto& o : options) {
    put16(rd, o.code);
    put16(rd, static_cast<std::uint16_t>(o.data.size()));
    rd.insert(rd.end(), o.data.begin(), o.data.end());
  }
  // An OPT record reuses the common fields: the class holds the UDP payload size and the TTL holds
  // flags, here just the DNSSEC OK bit. The owner is the root.
  return RR{Name(), TypeOPT, udp_size, dnssec_ok ? 0x8000u : 0u, Bytes(rd)};
}

}  // namespace tarnwick::dns
