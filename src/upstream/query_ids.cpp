#include "upstream/query_ids.h"

#include <sys/random.h>

#include <chrono>
#include <exception>
#include <random>

namespace tarnwick::upstream {

namespace {

// Never waits for the kernel's pool: early in a router's boot it may not be ready yet, and a
// serving thread must not stall on its first upstream connection.
std::uint64_t randomKey() {
  std::uint64_t k = 0;
  if (getrandom(&k, sizeof k, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof k)) return k;
  try {
    std::random_device rd("/dev/urandom");
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (const std::exception&) {
    // No source at all: the ids are still a permutation, only less secret.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<std::uintptr_t>(&k);
  }
}

// Spreads the 64-bit key over the round keys (splitmix64 steps).
std::uint64_t mix64(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint8_t round(std::uint8_t half, std::uint32_t key) {
  std::uint32_t x = (static_cast<std::uint32_t>(half) * 0x01010101u) ^ key;
  x *= 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA6Bu;
  return static_cast<std::uint8_t>(x >> 24);
}

}  // namespace

QueryIdOrder::QueryIdOrder() : QueryIdOrder(randomKey()) {}

QueryIdOrder::QueryIdOrder(std::uint64_t key) {
  for (auto& k : roundKeys_) k = static_cast<std::uint32_t>(mix64(key));
}

// A four-round Feistel network over the two bytes: a bijection whatever the round function.
std::uint16_t QueryIdOrder::permute(std::uint16_t x) const {
  auto l = static_cast<std::uint8_t>(x >> 8);
  auto r = static_cast<std::uint8_t>(x);
  for (const std::uint32_t k : roundKeys_) {
    const auto next = static_cast<std::uint8_t>(l ^ round(r, k));
    l = r;
    r = next;
  }
  return static_cast<std::uint16_t>(l << 8 | r);
}

// The one n that the network sends to 0 takes the image of 0 instead, which no other n has, so
// 1..65535 maps onto 1..65535.
std::uint16_t QueryIdOrder::Id(std::uint16_t n) const {
  const std::uint16_t id = permute(n);
  return id != 0 ? id : permute(0);
}

}  // namespace tarnwick::upstream
