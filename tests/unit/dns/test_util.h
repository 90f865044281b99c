// Small helpers shared by the message tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/msg.h"

namespace tarnwick::dns::testutil {

inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // The first digit of a pair, or -1 when none is waiting. It outlives separators, so "0 a" is
  // still the byte 0x0a, while an odd digit at the end is dropped.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // spaces and separators
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// EXPECT records the failure and lets the test go on with the root name; ASSERT can't be used in a
// function that returns a value.
inline Name N(std::string_view text) {
  auto n = Name::FromText(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : Name();
}

inline std::vector<std::uint8_t> MustPack(const Msg& m) {
  auto r = m.Pack();
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : std::vector<std::uint8_t>{};
}

// The RDATA is taken without a check against the type, which lets tests build broken records on
// purpose.
inline RR RawRR(std::string_view owner, std::uint16_t type, std::uint32_t ttl, std::vector<std::uint8_t> rdata) {
  return RR{N(owner), type, ClassINET, ttl, Bytes(rdata)};
}

inline std::vector<std::uint8_t> NameRdata(std::string_view text) {
  Name n = N(text);
  auto w = n.Wire();
  // Copies the bytes out while n is still alive.
  return {w.begin(), w.end()};
}

}  // namespace tarnwick::dns::testutil
