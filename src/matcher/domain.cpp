#include "matcher/domain.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

namespace tarnwick::matcher::domain {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// ASCII lower case of n bytes, eight at a time.
void lowerInto(const char* src, std::size_t n, char* dst) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, src + i, 8);
    // With bit 7 cleared no byte's sum reaches 256, so nothing carries into its neighbour. For
    // 'Z', 90 + 63 = 153 has the high bit and 90 + 37 = 127 lacks it, so the xor marks it.
    const std::uint64_t h = x & (0x7f * ones);
    // High bit of each byte set where the byte is 'A'..'Z' (and was ASCII to begin with).
    const std::uint64_t upper = ((h + (0x80 - 'A') * ones) ^ (h + (0x80 - 'Z' - 1) * ones)) & ~x & (0x80 * ones);
    x |= upper >> 2;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) dst[i] = lower(src[i]);
}

std::uint64_t randomSeed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::uint64_t HashSeed() {
  static const std::uint64_t seed = randomSeed();
  return seed;
}

unsigned ThreadSlot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

std::size_t SetCopies() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp still yields one copy.
  static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return n;
}

std::string UnifyDomain(std::string_view s) {
  s = TrimDot(s);
  std::string out(s.size(), '\0');
  lowerInto(s.data(), s.size(), out.data());
  return out;
}

UnifiedName::UnifiedName(std::string_view s) {
  s = TrimDot(s);
  char* dst = buf_;
  if (s.size() > sizeof buf_) {
    heap_.resize(s.size());
    dst = heap_.data();
  }
  lowerInto(s.data(), s.size(), dst);
  view_ = std::string_view(dst, s.size());
}

namespace detail {

void FlatIndex::Insert(std::uint32_t ctx, std::string_view text, std::uint32_t id) {
  if (text.size() > kMaxText || id == 0) return;
  // At most three quarters of the slots fill up, so every probe meets an empty one and ends: 16
  // slots take 12 entries, and the 13th doubles the table first.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  Slot s;
  s.ctx = ctx;
  s.id = id;
  s.len = static_cast<std::uint32_t>(text.size());
  // The tag takes the top hash byte because the low bits already choose the slot.
  s.tag = static_cast<std::uint8_t>(hash(ctx, text) >> 56);
  if (text.size() <= 4) {
    std::memcpy(&s.text, text.data(), text.size());
  } else {
    s.text = static_cast<std::uint32_t>(text_.size());
    text_.append(text);
  }
  place(s);
  ++size_;
}

void FlatIndex::place(const Slot& s) {
  const std::string_view text(s.len <= 4 ? reinterpret_cast<const char*>(&s.text) : text_.data() + s.text, s.len);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash(s.ctx, text) & mask;
  while (slots_[i].id != 0) i = (i + 1) & mask;
  slots_[i] = s;
}

void FlatIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Sizes start at 16 and double, staying powers of two as the mask in place() requires. Text
  // offsets survive, since text_ is untouched.
  slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  for (const Slot& s : old) {
    if (s.id != 0) place(s);
  }
}

}  // namespace detail

TypeAndPattern splitTypeAndPattern(std::string_view rule) {
  // Only the first colon splits, so "regexp:a:b" gives "regexp" and "a:b".
  const std::size_t colon = rule.find(':');
  if (colon == std::string_view::npos) return {{}, rule};
  return {rule.substr(0, colon), rule.substr(colon + 1)};
}

Error errUnsupportedType(std::string_view word) { return base::Errorf("unsupported match type [{}]", word); }

}  // namespace tarnwick::matcher::domain

namespace tarnwick::matcher::domain {

// The name-list instance is compiled once here.
template class FullMatcher<NoValue>;
template class DomainMatcher<NoValue>;
template class KeywordMatcher<NoValue>;
template class RegexMatcher<NoValue>;
template class MixMatcher<NoValue>;

}  // namespace tarnwick::matcher::domain
