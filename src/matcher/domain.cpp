#include "matcher/domain.h"

#include <fmt/format.h>

#include <random>

namespace tarnwick::matcher::domain {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::uint64_t randomSeed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::uint64_t HashSeed() {
  static const std::uint64_t seed = randomSeed();
  return seed;
}

std::string UnifyDomain(std::string_view s) {
  s = TrimDot(s);
  std::string out(s.size(), '\0');
  std::transform(s.begin(), s.end(), out.begin(), lower);
  return out;
}

UnifiedName::UnifiedName(std::string_view s) {
  s = TrimDot(s);
  char* dst = buf_;
  if (s.size() > sizeof buf_) {
    heap_.resize(s.size());
    dst = heap_.data();
  }
  std::transform(s.begin(), s.end(), dst, lower);
  view_ = std::string_view(dst, s.size());
}

TypeAndPattern splitTypeAndPattern(std::string_view rule) {
  const std::size_t colon = rule.find(':');
  if (colon == std::string_view::npos) return {{}, rule};
  return {rule.substr(0, colon), rule.substr(colon + 1)};
}

Error errUnsupportedType(std::string_view word) { return core::Errorf("unsupported match type [{}]", word); }

}  // namespace tarnwick::matcher::domain

namespace tarnwick::matcher::domain {

// The name-list instance is compiled once here.
template class FullMatcher<NoValue>;
template class DomainMatcher<NoValue>;
template class KeywordMatcher<NoValue>;
template class RegexMatcher<NoValue>;
template class MixMatcher<NoValue>;

}  // namespace tarnwick::matcher::domain
