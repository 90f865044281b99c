// TTL arithmetic over a message, EDNS0 removal, the log text of type and class numbers, and the
// SOA record of locally made answers.
//
// The TTL helpers walk the answer, authority and additional sections in that order and pass over
// OPT records, whose TTL field carries EDNS0 flags rather than a lifetime. Every helper reads a
// TTL through TTLValue, so a TTL with its top bit set counts as 0 wherever it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dns/msg.h"

namespace tarnwick::dns {

// A TTL as a lifetime: values with the top bit set (2^31 and above) mean 0 (RFC 2181, section 8),
// so a hostile or broken upstream cannot make an answer live for 68 years.
constexpr std::uint32_t TTLValue(std::uint32_t ttl) { return (ttl & 0x80000000u) != 0 ? 0 : ttl; }

// The smallest TTL of the walked records, or 0 when there is none.
std::uint32_t GetMinimalTTL(const Msg& m);
// Every walked record gets ttl.
void SetTTL(Msg& m, std::uint32_t ttl);
// Each TTL above delta loses delta; every other one becomes 1. True when any record ran out.
bool SubtractTTL(Msg& m, std::uint32_t delta);
// With maximum set, TTLs above ttl become ttl; with maximum clear, TTLs below ttl become ttl.
// A TTL with its top bit set is written back as 0 before it is compared.
void applyTTL(Msg& m, std::uint32_t ttl, bool maximum);
inline void ApplyMaximumTTL(Msg& m, std::uint32_t ttl) { applyTTL(m, ttl, true); }
inline void ApplyMinimalTTL(Msg& m, std::uint32_t ttl) { applyTTL(m, ttl, false); }
// Every TTL with its top bit set becomes 0, so clients that read it unsigned agree.
void NormalizeTTL(Msg& m);

// How long a negative answer may be cached (RFC 2308, section 5): the smaller of the TTL and the
// MINIMUM field of the first SOA record of the authority section; none without a readable SOA.
std::optional<std::uint32_t> GetNegativeTTL(const Msg& m);

// Removes the last OPT record of the additional section, if any; the others keep their order.
void RemoveEDNS0(Msg& m);

// The mnemonic of a number ("A", "IN"), or the number in decimal when it has none.
std::string QtypeToString(std::uint16_t t);
std::string QclassToString(std::uint16_t c);

// The SOA record that stands in the authority section of locally made answers.
RR FakeSOA(const Name& name);

}  // namespace tarnwick::dns
