// TTL arithmetic over a message, EDNS0 removal, the log text of type and class numbers, and the
// SOA record of locally made answers.
//
// The TTL helpers walk the answer, authority and additional sections in that order and pass over
// OPT records, whose TTL field carries EDNS0 flags rather than a lifetime.
#pragma once

#include <cstdint>
#include <string>

#include "dns/msg.h"

namespace tarnwick::dns {

// The smallest TTL of the walked records, or 0 when there is none.
std::uint32_t GetMinimalTTL(const Msg& m);
// Every walked record gets ttl.
void SetTTL(Msg& m, std::uint32_t ttl);
// Each TTL above delta loses delta; every other one becomes 1. True when any record ran out.
bool SubtractTTL(Msg& m, std::uint32_t delta);
// With maximum set, TTLs above ttl become ttl; with maximum clear, TTLs below ttl become ttl.
void applyTTL(Msg& m, std::uint32_t ttl, bool maximum);
inline void ApplyMaximumTTL(Msg& m, std::uint32_t ttl) { applyTTL(m, ttl, true); }
inline void ApplyMinimalTTL(Msg& m, std::uint32_t ttl) { applyTTL(m, ttl, false); }

// Removes the last OPT record of the additional section, if any; the others keep their order.
void RemoveEDNS0(Msg& m);

// The mnemonic of a number ("A", "IN"), or the number in decimal when it has none.
std::string QtypeToString(std::uint16_t t);
std::string QclassToString(std::uint16_t c);

// The SOA record that stands in the authority section of locally made answers.
RR FakeSOA(const Name& name);

}  // namespace tarnwick::dns
