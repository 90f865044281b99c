// The order in which a pipelined connection hands out its query ids.
//
// Each connection counts its queries 1, 2, 3, ... and sends the n-th with the id Id(n), a keyed
// permutation of 1..65535 with a random key per connection. Every id is still used once in the
// connection's life (a late answer can never meet a newer query with the same id) and 0 is never
// used, but an off-path sender cannot tell the next id from the last: a plain UDP upstream keeps
// one source port for up to 65535 queries, so counting ids would leave a spoofed answer little to
// guess.
#pragma once

#include <array>
#include <cstdint>

namespace tarnwick::upstream {

class QueryIdOrder {
 public:
  // A fresh random key.
  QueryIdOrder();
  explicit QueryIdOrder(std::uint64_t key);

  // The id of the n-th query, n in 1..65535; distinct n give distinct ids, none of them 0.
  std::uint16_t Id(std::uint16_t n) const;

 private:
  std::uint16_t permute(std::uint16_t x) const;  // a bijection of 0..65535
  std::array<std::uint32_t, 4> roundKeys_{};
};

}  // namespace tarnwick::upstream
