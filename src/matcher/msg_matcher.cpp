/*
 * Answers yes or no about a DNS message by handing its question or answer fields to a matcher held
 * by shared pointer. Each coroutine Match takes the query or the response from the context and
 * leaves the test to a plain MatchMsg, which can also be called directly. Names first pass through
 * NameText, which turns wire labels into text in the caller's buffer.
 */
#include "matcher/msg_matcher.h"

namespace tarnwick::matcher::msg_matcher {

std::string_view NameText(const dns::Name& n, char* out) {
  if (n.IsRoot()) {
    out[0] = '.';
    return {out, 1};
  }
  const std::string_view wire = n.Wire();
  const auto* w = reinterpret_cast<const std::uint8_t*>(wire.data());
  const std::size_t len = wire.size();
  std::size_t o = 0;
  std::size_t i = 0;
  // A wire name is at most 255 bytes, so even with every byte in \DDD form the text fits; the
  // bound check only guards against a malformed name.
  while (i < len && w[i] != 0 && o + 5 <= kMaxNameText) {
    const std::size_t end = std::min(len, i + 1 + w[i]);
    // The margin of 5 leaves room for a four-byte \DDD escape plus the dot written after the loop,
    // so that dot needs no check of its own.
    for (std::size_t j = i + 1; j < end && o + 5 <= kMaxNameText; ++j) {
      const std::uint8_t c = w[j];
      if (dns::NeedsEscape(c)) {
        out[o++] = '\\';
        out[o++] = static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7e) {
        // Three digits with leading zeros: byte 7 becomes \007 and byte 200 becomes \200.
        out[o++] = '\\';
        out[o++] = static_cast<char>('0' + c / 100);
        out[o++] = static_cast<char>('0' + (c / 10) % 10);
        out[o++] = static_cast<char>('0' + c % 10);
      } else {
        out[o++] = static_cast<char>(c);
      }
    }
    out[o++] = '.';
    i = end;
  }
  return {out, o};
}

bool QNameMatcher::MatchMsg(const dns::Msg& m) const {
  char buf[kMaxNameText];
  for (const auto& q : m.question) {
    // The text points into buf, which the next question overwrites, so it is good for this call
    // alone.
    if (domainMatcher_->Match(NameText(q.name, buf))) return true;
  }
  return false;
}

asio::awaitable<base::Result<bool>> QNameMatcher::Match(const base::CancellationPtr&, core::Context& qctx) {
  co_return MatchMsg(*qctx.Q());
}

std::shared_ptr<QNameMatcher> NewQNameMatcher(DomainMatcherPtr m) {
  return std::make_shared<QNameMatcher>(std::move(m));
}

bool QTypeMatcher::MatchMsg(const dns::Msg& m) const {
  for (const auto& q : m.question) {
    if (elemMatcher_->Match(q.qtype)) return true;
  }
  return false;
}

asio::awaitable<base::Result<bool>> QTypeMatcher::Match(const base::CancellationPtr&, core::Context& qctx) {
  co_return MatchMsg(*qctx.Q());
}

std::shared_ptr<QTypeMatcher> NewQTypeMatcher(elem::IntMatcherPtr m) {
  return std::make_shared<QTypeMatcher>(std::move(m));
}

base::Result<bool> AAAAAIPMatcher::MatchMsg(const dns::Msg& m) const {
  for (const auto& rr : m.Answer()) {
    if (rr.type != dns::TypeA && rr.type != dns::TypeAAAA) continue;
    auto r = ipMatcher_->Match(rr.rdata.span());
    // One exit for two outcomes: an error from the matcher and a hit. A miss goes on to the next
    // record.
    if (!r || *r) return r;
  }
  return false;
}

asio::awaitable<base::Result<bool>> AAAAAIPMatcher::Match(const base::CancellationPtr&, core::Context& qctx) {
  if (!qctx.R()) co_return false;
  co_return MatchMsg(*qctx.R());
}

std::shared_ptr<AAAAAIPMatcher> NewAAAAAIPMatcher(netlist::MatcherPtr m) {
  return std::make_shared<AAAAAIPMatcher>(std::move(m));
}

}  // namespace tarnwick::matcher::msg_matcher
