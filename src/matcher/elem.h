// A set of integers, for tests such as "is the query type A or AAAA".
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <unordered_set>

namespace tarnwick::matcher::elem {

class IntMatcher {
 public:
  explicit IntMatcher(std::span<const int> elems) : m_(elems.begin(), elems.end()) {}
  IntMatcher(std::initializer_list<int> elems) : m_(elems) {}

  bool Match(int i) const { return m_.contains(i); }

 private:
  std::unordered_set<int> m_;
};
using IntMatcherPtr = std::shared_ptr<const IntMatcher>;

// An IntMatcher holding exactly elems.
IntMatcherPtr NewIntMatcher(std::span<const int> elems);
IntMatcherPtr NewIntMatcher(std::initializer_list<int> elems);

}  // namespace tarnwick::matcher::elem
