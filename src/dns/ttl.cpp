#include "dns/ttl.h"

#include <algorithm>
#include <limits>

namespace tarnwick::dns {

namespace {

template <typename M, typename F>
void forEachRR(M& m, F&& f) {
  for (auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (auto& rr : *section) {
      if (rr.type != TypeOPT) f(rr);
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
  forEachRR(m, [&](const RR& rr) {
    any = true;
    min = std::min(min, TTLValue(rr.ttl));
  });
  return any ? min : 0;
}

void SetTTL(Msg& m, std::uint32_t ttl) {
  forEachRR(m, [&](RR& rr) { rr.ttl = ttl; });
}

bool SubtractTTL(Msg& m, std::uint32_t delta) {
  bool ranOut = false;
  forEachRR(m, [&](RR& rr) {
    if (const std::uint32_t t = TTLValue(rr.ttl); t > delta) {
      rr.ttl = t - delta;
    } else {
      rr.ttl = 1;
      ranOut = true;
    }
  });
  return ranOut;
}

void applyTTL(Msg& m, std::uint32_t ttl, bool maximum) {
  forEachRR(m, [&](RR& rr) {
    const std::uint32_t t = TTLValue(rr.ttl);
    rr.ttl = (maximum ? t > ttl : t < ttl) ? ttl : t;
  });
}

void NormalizeTTL(Msg& m) {
  forEachRR(m, [](RR& rr) { rr.ttl = TTLValue(rr.ttl); });
}

std::optional<std::uint32_t> GetNegativeTTL(const Msg& m) {
  for (const RR& rr : m.ns) {
    if (rr.type != TypeSOA) continue;
    auto soa = ParseSOA(rr);
    if (!soa) return std::nullopt;
    return std::min(TTLValue(rr.ttl), TTLValue(soa->minttl));
  }
  return std::nullopt;
}

void RemoveEDNS0(Msg& m) {
  for (auto it = m.extra.rbegin(); it != m.extra.rend(); ++it) {
    if (it->type == TypeOPT) {
      m.extra.erase(std::next(it).base());
      return;
    }
  }
}

std::string QtypeToString(std::uint16_t t) { return uint16Conv(t, TypeToString); }
std::string QclassToString(std::uint16_t c) { return uint16Conv(c, ClassToString); }

RR FakeSOA(const Name& name) {
  static const SOA soa = [] {
    SOA s;
    s.ns = *Name::FromText("fake-ns.velkor.fake.root.");
    s.mbox = *Name::FromText("fake-mbox.velkor.fake.root.");
    s.serial = 2021110400;
    s.refresh = 1800;
    s.retry = 900;
    s.expire = 604800;
    s.minttl = 86400;
    return s;
  }();
  return NewSOA(name, 300, soa);
}

}  // namespace tarnwick::dns
