/*
 * Reads and rewrites the TTLs of a DNS message, works out how long a negative answer may be kept,
 * drops an OPT record and builds a fixed SOA. The TTL functions pass a lambda to forEachTTL, whose
 * mutable overload stores what the lambda leaves in its argument and whose const overload only
 * reads. Both overloads work on the raw bytes or on the decoded records, whichever the message
 * holds, so a change to one branch needs its match in the other.
 */
#include "dns/ttl.h"

#include <algorithm>
#include <limits>

namespace tarnwick::dns {

namespace {

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Calls f(ttl&) for the TTL of every walked record, in the message's bytes while it still holds
// them (written back in place), else in its decoded records.
template <typename F>
void forEachTTL(Msg& m, F&& f) {
  if (m.RecordsOnWire()) {
    m.ForEachWireRR([&](const WireRR& rr, std::uint8_t* at) {
      // Returning before the write below leaves the flags in an OPT record's TTL field as they
      // were.
      if (rr.type == TypeOPT) return;
      std::uint32_t ttl = rr.ttl;
      f(ttl);
      at[0] = static_cast<std::uint8_t>(ttl >> 24);
      at[1] = static_cast<std::uint8_t>(ttl >> 16);
      at[2] = static_cast<std::uint8_t>(ttl >> 8);
      at[3] = static_cast<std::uint8_t>(ttl);
    });
    // Called once after the whole walk, even when no TTL took a new value.
    m.WireChanged();
    return;
  }
  for (auto* section : {&m.Answer(), &m.Ns(), &m.Extra()}) {
    for (auto& rr : *section) {
      if (rr.type != TypeOPT) f(rr.ttl);
    }
  }
}

template <typename F>
void forEachTTL(const Msg& m, F&& f) {
  if (m.RecordsOnWire()) {
    m.ForEachWireRR([&](const WireRR& rr) {
      if (rr.type != TypeOPT) f(rr.ttl);
    });
    return;
  }
  for (auto* section : {&m.Answer(), &m.Ns(), &m.Extra()}) {
    for (const auto& rr : *section) {
      if (rr.type != TypeOPT) f(rr.ttl);
    }
  }
}

std::string uint16Conv(std::uint16_t n, const char* (*table)(std::uint16_t)) {
  if (const char* s = table(n)) return s;
  return std::to_string(n);
}

}  // namespace

std::uint32_t GetMinimalTTL(const Msg& m) {
  bool any = false;
  std::uint32_t min = std::numeric_limits<std::uint32_t>::max();
  forEachTTL(m, [&](std::uint32_t ttl) {
    any = true;
    min = std::min(min, TTLValue(ttl));
  });
  // Without the flag, a message with no walked records would report the starting maximum as its
  // TTL.
  return any ? min : 0;
}

void SetTTL(Msg& m, std::uint32_t ttl) {
  forEachTTL(m, [&](std::uint32_t& t) { t = ttl; });
}

bool SubtractTTL(Msg& m, std::uint32_t delta) {
  bool ranOut = false;
  forEachTTL(m, [&](std::uint32_t& ttl) {
    // The strict comparison keeps the subtraction from wrapping or reaching 0. With delta 30, a
    // TTL of 100 becomes 70 and a TTL of 30 becomes 1 and counts as run out; so does a TTL of 0
    // with delta 0.
    if (const std::uint32_t t = TTLValue(ttl); t > delta) {
      ttl = t - delta;
    } else {
      ttl = 1;
      ranOut = true;
    }
  });
  return ranOut;
}

void applyTTL(Msg& m, std::uint32_t ttl, bool maximum) {
  forEachTTL(m, [&](std::uint32_t& v) {
    const std::uint32_t t = TTLValue(v);
    // With ttl 300 and maximum set, 3600 becomes 300 and 60 stays 60; with maximum clear, 60
    // becomes 300.
    v = (maximum ? t > ttl : t < ttl) ? ttl : t;
  });
}

void NormalizeTTL(Msg& m) {
  forEachTTL(m, [](std::uint32_t& ttl) { ttl = TTLValue(ttl); });
}

std::optional<std::uint32_t> GetNegativeTTL(const Msg& m) {
  if (m.RecordsOnWire()) {
    // A SOA's RDATA passed its checks when the message was read: it ends with the five counters,
    // MINIMUM last; empty RDATA is no readable SOA.
    std::optional<std::uint32_t> found;
    bool seen = false;
    m.ForEachWireRR([&](const WireRR& rr) {
      if (seen || rr.section != 1 || rr.type != TypeSOA) return;
      // Set before the size test, so that an unreadable first SOA ends the search, as it does for
      // decoded records below.
      seen = true;
      if (rr.rdata.size() < 20) return;
      found = std::min(TTLValue(rr.ttl), TTLValue(get32(rr.rdata.data() + rr.rdata.size() - 4)));
    });
    return found;
  }
  for (const RR& rr : m.Ns()) {
    if (rr.type != TypeSOA) continue;
    auto soa = ParseSOA(rr);
    if (!soa) return std::nullopt;
    return std::min(TTLValue(rr.ttl), TTLValue(soa->minttl));
  }
  return std::nullopt;
}

void RemoveEDNS0(Msg& m) {
  auto& extra = m.Extra();
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (it->type == TypeOPT) {
      // A reverse iterator's base() points one element further on, so stepping once more gives the
      // OPT record itself.
      extra.erase(std::next(it).base());
      return;
    }
  }
}

std::string QtypeToString(std::uint16_t t) { return uint16Conv(t, TypeToString); }
std::string QclassToString(std::uint16_t c) { return uint16Conv(c, ClassToString); }

RR FakeSOA(const Name& name) {
  static const SOA soa = [] {
    SOA s;
    // These results are dereferenced unchecked, so each literal must remain a name that FromText
    // accepts.
    s.ns = *Name::FromText("fake-ns.velkor.fake.root.");
    s.mbox = *Name::FromText("fake-mbox.velkor.fake.root.");
    s.serial = 2021110400;
    s.refresh = 1800;
    s.retry = 900;
    s.expire = 604800;
    s.minttl = 86400;
    return s;
  }();
  // The record TTL of 300 is below the minttl of 86400, so GetNegativeTTL yields 300 for this SOA.
  return NewSOA(name, 300, soa);
}

}  // namespace tarnwick::dns
