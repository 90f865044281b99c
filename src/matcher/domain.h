// Domain name matchers: exact names, domains with everything below them, regular expressions and
// keywords, and a mixed matcher that holds one of each and picks one by the rule's type prefix.
//
// Every matcher is generic over the value a rule carries: NoValue for plain name lists, a shared
// reference to a record of addresses for the hosts table. Matchers are filled by one thread at
// start-up (Add) and read-only afterwards: Match and Len take no lock and may run on any number
// of threads at once. Match allocates nothing for names of up to kStackNameLen bytes.
//
//   auto m = NewMixMatcher<NoValue>();
//   if (auto err = m->Add("domain:example.com", {})) ...;
//   bool listed = m->Match("www.Example.com.") != nullptr;
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

// The short-input paths of XXH3 are inlined into the lookups.
#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#define TARNWICK_UNDEF_XXH_INLINE_ALL
#endif
#include <xxhash.h>
#ifdef TARNWICK_UNDEF_XXH_INLINE_ALL
#undef XXH_INLINE_ALL
#undef TARNWICK_UNDEF_XXH_INLINE_ALL
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick::matcher::domain {

using base::Error;

// The value of rules that carry none.
struct NoValue {
  friend bool operator==(NoValue, NoValue) = default;
};

// A keyed 64-bit string hash (XXH3) with one random seed per process, for the matchers' maps.
std::uint64_t HashSeed();
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), HashSeed()));
  }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// s without one trailing "." ("a.com.." becomes "a.com.").
inline std::string_view TrimDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}
// TrimDot, then ASCII lower case: the normalised form every matcher compares.
std::string UnifyDomain(std::string_view s);

// Names up to this length (any DNS name in presentation form, escapes included) are normalised
// in a stack buffer; longer ones cost one allocation.
inline constexpr std::size_t kStackNameLen = 1024;

// The normalised form of a name, kept on the stack when it is short enough.
class UnifiedName {
 public:
  explicit UnifiedName(std::string_view s);
  UnifiedName(const UnifiedName&) = delete;
  UnifiedName& operator=(const UnifiedName&) = delete;
  std::string_view View() const { return view_; }

 private:
  char buf_[kStackNameLen];
  std::string heap_;
  std::string_view view_;
};

// Walks the labels of a name from right to left: 'a.example.com' yields 'com', 'example', 'a'.
// A leading dot yields no label; two adjacent dots yield an empty label.
class DomainScanner {
 public:
  // A scanner over s as it is (the caller has normalised it); s must outlive the scanner.
  explicit DomainScanner(std::string_view s) : s_(s), end_(static_cast<std::ptrdiff_t>(s.size())) {}
  // Whether a label remains.
  bool Scan() const { return end_ > 0; }
  // The rightmost remaining label; moves left past it and its dot.
  std::string_view PrevLabel() {
    if (end_ <= 0) return {};
    const auto end = static_cast<std::size_t>(end_);
    const std::size_t dot = s_.rfind('.', end - 1);
    if (dot == std::string_view::npos) {
      end_ = -1;
      return s_.substr(0, end);
    }
    end_ = static_cast<std::ptrdiff_t>(dot);
    return s_.substr(dot + 1, end - dot - 1);
  }

 private:
  std::string_view s_;
  std::ptrdiff_t end_;
};

// A scanner that owns the normalised copy of name.
class UnifiedDomainScanner {
 public:
  explicit UnifiedDomainScanner(std::string_view name) : s_(UnifyDomain(name)), sc_(s_) {}
  UnifiedDomainScanner(const UnifiedDomainScanner&) = delete;
  UnifiedDomainScanner& operator=(const UnifiedDomainScanner&) = delete;
  bool Scan() const { return sc_.Scan(); }
  std::string_view PrevLabel() { return sc_.PrevLabel(); }

 private:
  std::string s_;
  DomainScanner sc_;
};
inline std::unique_ptr<UnifiedDomainScanner> NewUnifiedDomainScanner(std::string_view name) {
  return std::make_unique<UnifiedDomainScanner>(name);
}

namespace detail {

// Maps (ctx, text) to an id (any value but 0) in one open-addressing table whose texts live in
// one shared buffer; texts of up to 4 bytes sit in the slot itself. Used for the exact names of
// FullMatcher (ctx 0) and for the (parent node, label) edges of DomainMatcher's trie, where it
// keeps large lists to a few tens of bytes per label and a lookup to one probe sequence.
class FlatIndex {
 public:
  FlatIndex() : seed_(HashSeed()) {}

  // The id stored under (ctx, text), or 0.
  std::uint32_t Find(std::uint32_t ctx, std::string_view text) const {
    if (slots_.empty() || text.size() > kMaxText) return 0;
    const std::uint64_t h = hash(ctx, text);
    const auto tag = static_cast<std::uint8_t>(h >> 56);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.id == 0) return 0;
      if (s.tag == tag && s.ctx == ctx && s.len == text.size() && equal(s, text)) return s.id;
    }
  }
  // Stores id (not 0) under (ctx, text), which must not be present yet. Texts longer than
  // kMaxText are not stored and never found.
  void Insert(std::uint32_t ctx, std::string_view text, std::uint32_t id);
  std::size_t Size() const { return size_; }
  // Bytes held by the table and its texts.
  std::size_t Bytes() const { return slots_.capacity() * sizeof(Slot) + text_.capacity(); }

  static constexpr std::size_t kMaxText = (1u << 24) - 1;

 private:
  struct Slot {
    std::uint32_t ctx = 0;
    std::uint32_t id = 0;    // 0: empty
    std::uint32_t text = 0;  // offset into text_, or the text itself when it has at most 4 bytes
    std::uint32_t len : 24 = 0;
    std::uint32_t tag : 8 = 0;  // high hash bits, to skip most unequal texts without reading them
  };

  std::uint64_t hash(std::uint32_t ctx, std::string_view text) const {
    return XXH3_64bits_withSeed(text.data(), text.size(), seed_ ^ (ctx * 0x9E3779B97F4A7C15ull));
  }
  bool equal(const Slot& s, std::string_view text) const {
    const char* p = text.size() <= 4 ? reinterpret_cast<const char*>(&s.text) : text_.data() + s.text;
    return std::memcmp(p, text.data(), text.size()) == 0;
  }
  void place(const Slot& s);
  void grow();

  std::uint64_t seed_;
  std::vector<Slot> slots_;
  std::string text_;
  std::size_t size_ = 0;
};

}  // namespace detail

// A small number fixed for the calling thread (threads take turns), and how many copies of a
// shared search structure the threads spread over (up to 8, no more than there are cores).
unsigned ThreadSlot();
std::size_t SetCopies();

// The domain-matcher interface.
template <typename T>
class Matcher {
 public:
  virtual ~Matcher() = default;
  // Adds one rule; an earlier rule with the same pattern gets the new value. Empty on success.
  virtual Error Add(std::string_view pattern, T v) = 0;
  // Number of distinct rules.
  virtual std::size_t Len() const = 0;
  // The value of a rule covering name, or null when none does. The pointer stays valid while the
  // matcher lives and no Add runs.
  virtual const T* Match(std::string_view name) const = 0;
};
template <typename T>
using MatcherPtr = std::shared_ptr<Matcher<T>>;

// "full": the normalised name equals the normalised pattern.
template <typename T>
class FullMatcher final : public Matcher<T> {
 public:
  Error Add(std::string_view pattern, T v) override {
    UnifiedName u(pattern);
    if (const std::uint32_t id = m_.Find(0, u.View())) {
      vals_[id - 1] = std::move(v);
      return {};
    }
    vals_.push_back(std::move(v));
    m_.Insert(0, u.View(), static_cast<std::uint32_t>(vals_.size()));
    return {};
  }
  std::size_t Len() const override { return vals_.size(); }
  const T* Match(std::string_view name) const override { return MatchUnified(UnifiedName(name).View()); }
  // Match for a name that is already normalised.
  const T* MatchUnified(std::string_view unified) const {
    if (vals_.empty()) return nullptr;
    const std::uint32_t id = m_.Find(0, unified);
    return id == 0 ? nullptr : &vals_[id - 1];
  }

 private:
  detail::FlatIndex m_;  // normalised name -> index into vals_ plus 1
  std::vector<T> vals_;
};

template <typename T>
class DomainMatcher;

// A read-only view of one node of a DomainMatcher's label trie; valid while the matcher lives
// and no Add runs. A node with a value stands for a rule covering its name and all names below.
template <typename T>
class LabelNode {
 public:
  // The child under one label; a view for which Valid() is false when there is none.
  LabelNode GetChild(std::string_view label) const { return LabelNode(m_, m_->child(id_, label)); }
  bool Valid() const { return id_ != DomainMatcher<T>::kNone; }
  // The node's value, or null when no rule ends here.
  const T* GetValue() const { return HasValue() ? &m_->vals_[id_] : nullptr; }
  bool HasValue() const { return m_->hasV_[id_] != 0; }
  // Number of nodes below this one, at any depth, that carry a value (this node not counted).
  std::size_t Len() const { return m_->lenBelow(id_); }

 private:
  friend class DomainMatcher<T>;
  LabelNode(const DomainMatcher<T>* m, std::uint32_t id) : m_(m), id_(id) {}
  const DomainMatcher<T>* m_;
  std::uint32_t id_;
};

// "domain": the normalised name equals the pattern or lies below it, label by label; the most
// specific rule (the longest matching suffix) wins.
//
// The trie is flat: node i's value lives at vals_[i], and every edge (parent, label) -> child is
// one entry of a single FlatIndex. A lookup costs one probe sequence per label of the name, on
// views into it.
template <typename T>
class DomainMatcher final : public Matcher<T> {
 public:
  DomainMatcher() : vals_(1), hasV_(1, 0), parent_(1, kNone) {}

  Error Add(std::string_view pattern, T v) override {
    UnifiedName u(pattern);
    DomainScanner sc(u.View());
    std::uint32_t n = 0;
    while (sc.Scan()) {
      const std::string_view label = sc.PrevLabel();
      std::uint32_t c = child(n, label);
      if (c == kNone) c = newChild(n, label);
      n = c;
    }
    if (n == 0) {
      // A rule of no labels ends at the root, whose value Match never returns.
      vals_[0] = std::move(v);
      hasV_[0] = 1;
      return {};
    }
    if (!hasV_[n]) ++count_;
    vals_[n] = std::move(v);
    hasV_[n] = 1;
    return {};
  }
  std::size_t Len() const override { return count_; }
  const T* Match(std::string_view name) const override { return MatchUnified(UnifiedName(name).View()); }
  const T* MatchUnified(std::string_view unified) const {
    if (count_ == 0) return nullptr;
    DomainScanner sc(unified);
    std::uint32_t n = 0;
    const T* r = nullptr;
    while (sc.Scan()) {
      n = edges_.Find(n, sc.PrevLabel());
      if (n == 0) break;
      if (hasV_[n]) r = &vals_[n];
    }
    return r;
  }

  LabelNode<T> Root() const { return LabelNode<T>(this, 0); }
  // Number of trie nodes, the root included.
  std::size_t NodeCount() const { return vals_.size(); }

 private:
  friend class LabelNode<T>;
  static constexpr std::uint32_t kNone = 0xffffffffu;

  std::uint32_t child(std::uint32_t parent, std::string_view label) const {
    const std::uint32_t c = edges_.Find(parent, label);
    return c == 0 ? kNone : c;
  }

  std::uint32_t newChild(std::uint32_t parent, std::string_view label) {
    const auto id = static_cast<std::uint32_t>(vals_.size());
    vals_.emplace_back();
    hasV_.push_back(0);
    parent_.push_back(parent);
    edges_.Insert(parent, label, id);
    return id;
  }

  std::size_t lenBelow(std::uint32_t id) const {
    if (id == 0) return count_;
    std::size_t n = 0;
    for (std::size_t i = 1; i < vals_.size(); ++i) {
      if (!hasV_[i]) continue;
      for (std::uint32_t p = parent_[i]; p != kNone; p = parent_[p]) {
        if (p == id) {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  std::vector<T> vals_;
  std::vector<std::uint8_t> hasV_;
  std::vector<std::uint32_t> parent_;
  detail::FlatIndex edges_;  // (parent, label) -> child
  std::size_t count_ = 0;    // nodes below the root that carry a value
};

// "keyword": the keyword, stored exactly as given, occurs in the normalised name.
template <typename T>
class KeywordMatcher final : public Matcher<T> {
 public:
  Error Add(std::string_view pattern, T v) override {
    kws_.insert_or_assign(std::string(pattern), std::move(v));
    return {};
  }
  std::size_t Len() const override { return kws_.size(); }
  const T* Match(std::string_view name) const override {
    if (kws_.empty()) return nullptr;
    return MatchUnified(UnifiedName(name).View());
  }
  const T* MatchUnified(std::string_view unified) const {
    for (const auto& [kw, v] : kws_) {
      if (unified.find(kw) != std::string_view::npos) return &v;
    }
    return nullptr;
  }

 private:
  StringMap<T> kws_;
};

// "regexp": an RE2 expression finds a match anywhere in the name with one trailing dot removed
// (letter case untouched).
//
// Each expression is compiled on its own when added, which checks it; on the first Match after
// the last Add (or at Prepare) all of them are also compiled into one RE2::Set, so a lookup is
// one pass over the name however many expressions there are. The set is built a few times over
// and each thread uses one copy: a set's search takes a shared lock inside RE2, and many cores
// taking one lock would pass its cache line around on every lookup. Should the set fail to build
// or to run within its memory budget, the expressions are tried one by one.
template <typename T>
class RegexMatcher final : public Matcher<T> {
 public:
  struct regElem {
    std::unique_ptr<RE2> reg;
    T v;
  };

  RegexMatcher() : once_(std::make_unique<std::once_flag>()) {}

  // Fails with the compiler's message for an invalid expression and then stores nothing.
  Error Add(std::string_view expr, T v) override {
    if (auto it = regs_.find(expr); it != regs_.end()) {
      it->second.v = std::move(v);
      return {};
    }
    auto re = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), options());
    if (!re->ok()) return Error::New(re->error());
    regs_.emplace(std::string(expr), regElem{std::move(re), std::move(v)});
    // Adding never runs beside Match, so the set can simply be rebuilt on next use.
    once_ = std::make_unique<std::once_flag>();
    sets_.clear();
    order_.clear();
    return {};
  }
  std::size_t Len() const override { return regs_.size(); }
  // Compiles the expression set now rather than on the first Match after the last Add. Optional;
  // safe to call from any number of threads.
  void Prepare() const {
    std::call_once(*once_, [this] { buildSet(); });
  }
  const T* Match(std::string_view name) const override {
    if (regs_.empty()) return nullptr;
    const std::string_view s = TrimDot(name);
    const re2::StringPiece text(s.data(), s.size());
    Prepare();
    if (!sets_.empty()) {
      const RE2::Set& set = *sets_[ThreadSlot() % sets_.size()];
      re2::RE2::Set::ErrorInfo info{};
      if constexpr (std::is_empty_v<T>) {
        // Which expression matched does not matter when no rule carries a value.
        if (set.Match(text, nullptr, &info)) return &order_.front()->v;
        if (info.kind == re2::RE2::Set::kNoError) return nullptr;
      } else {
        thread_local std::vector<int> hits;
        if (set.Match(text, &hits, &info)) {
          return &order_[static_cast<std::size_t>(*std::min_element(hits.begin(), hits.end()))]->v;
        }
        if (info.kind == re2::RE2::Set::kNoError) return nullptr;
      }
    }
    for (const auto& [src, e] : regs_) {
      if (RE2::PartialMatch(text, *e.reg)) return &e.v;
    }
    return nullptr;
  }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  void buildSet() const {
    std::vector<const regElem*> order;
    order.reserve(regs_.size());
    for (const auto& [src, e] : regs_) order.push_back(&e);
    std::vector<std::unique_ptr<RE2::Set>> sets;
    for (std::size_t k = 0; k < SetCopies(); ++k) {
      auto set = std::make_unique<RE2::Set>(options(), RE2::UNANCHORED);
      for (const regElem* e : order) {
        const std::string& src = e->reg->pattern();
        if (set->Add(re2::StringPiece(src.data(), src.size()), nullptr) < 0) return;
      }
      if (!set->Compile()) return;
      sets.push_back(std::move(set));
    }
    sets_ = std::move(sets);
    order_ = std::move(order);
  }

  StringMap<regElem> regs_;
  std::unique_ptr<std::once_flag> once_;
  mutable std::vector<std::unique_ptr<RE2::Set>> sets_;  // copies of one set; empty if it failed
  mutable std::vector<const regElem*> order_;            // set index -> expression
};

template <typename T>
std::shared_ptr<FullMatcher<T>> NewFullMatcher() {
  return std::make_shared<FullMatcher<T>>();
}
template <typename T>
std::shared_ptr<DomainMatcher<T>> NewDomainMatcher() {
  return std::make_shared<DomainMatcher<T>>();
}
template <typename T>
std::shared_ptr<KeywordMatcher<T>> NewKeywordMatcher() {
  return std::make_shared<KeywordMatcher<T>>();
}
template <typename T>
std::shared_ptr<RegexMatcher<T>> NewRegexMatcher() {
  return std::make_shared<RegexMatcher<T>>();
}

// The type word and the pattern of a rule "type:pattern"; no ":" gives an empty type word.
struct TypeAndPattern {
  std::string_view type;
  std::string_view pattern;
};
TypeAndPattern splitTypeAndPattern(std::string_view rule);
// "unsupported match type [<word>]"
Error errUnsupportedType(std::string_view word);

// One matcher of each kind; a rule goes to the one its type word names ("full", "domain",
// "regexp", "keyword"), or to defaultMatcher when it has none. Match asks full, domain, regex and
// keyword in that order, so an exact rule beats a domain rule for the same name.
template <typename T>
class MixMatcher final : public Matcher<T> {
 public:
  MixMatcher() = default;

  // The type word for rules without one ("full" at first). Not checked here: an unknown word
  // makes later prefix-less Adds fail.
  void SetDefaultMatcher(std::string_view word) { defaultMatcher_ = std::string(word); }
  std::string_view DefaultMatcher() const { return defaultMatcher_; }
  // The sub-matcher of a type word (exact, case-sensitive), or null.
  Matcher<T>* GetSubMatcher(std::string_view word) {
    if (word == "full") return &full_;
    if (word == "domain") return &domain_;
    if (word == "regexp") return &regex_;
    if (word == "keyword") return &keyword_;
    return nullptr;
  }

  // Fails with "unsupported match type [%s]" for an unknown type word, else as the sub-matcher.
  // The rule is not trimmed.
  Error Add(std::string_view rule, T v) override {
    auto [word, pattern] = splitTypeAndPattern(rule);
    if (word.empty()) word = defaultMatcher_;
    if (word.empty()) word = "full";
    Matcher<T>* m = GetSubMatcher(word);
    if (!m) return errUnsupportedType(word);
    return m->Add(pattern, std::move(v));
  }
  std::size_t Len() const override { return full_.Len() + domain_.Len() + regex_.Len() + keyword_.Len(); }
  const T* Match(std::string_view name) const override {
    UnifiedName u(name);
    if (const T* v = full_.MatchUnified(u.View())) return v;
    if (const T* v = domain_.MatchUnified(u.View())) return v;
    if (const T* v = regex_.Match(name)) return v;
    return keyword_.MatchUnified(u.View());
  }

  const FullMatcher<T>& Full() const { return full_; }
  const DomainMatcher<T>& Domain() const { return domain_; }
  const RegexMatcher<T>& Regex() const { return regex_; }
  // Builds what the first lookup would otherwise build (the expression set); call once loading
  // is done so that no query pays for it.
  void Prepare() const { regex_.Prepare(); }
  const KeywordMatcher<T>& Keyword() const { return keyword_; }

 private:
  std::string defaultMatcher_ = "full";
  FullMatcher<T> full_;
  DomainMatcher<T> domain_;
  RegexMatcher<T> regex_;
  KeywordMatcher<T> keyword_;
};

template <typename T>
std::shared_ptr<MixMatcher<T>> NewMixMatcher() {
  return std::make_shared<MixMatcher<T>>();
}

}  // namespace tarnwick::matcher::domain

namespace tarnwick::matcher::domain {
extern template class FullMatcher<NoValue>;
extern template class DomainMatcher<NoValue>;
extern template class KeywordMatcher<NoValue>;
extern template class RegexMatcher<NoValue>;
extern template class MixMatcher<NoValue>;
}  // namespace tarnwick::matcher::domain
