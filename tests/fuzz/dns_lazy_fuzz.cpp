// A message that keeps its bytes must be the message a full decode gives: the same header,
// questions and records, the same TTL arithmetic done in place as on decoded records, and bytes
// written out untouched that read back as the message packed anew.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "dns/msg.h"
#include "dns/ttl.h"

using tarnwick::dns::Msg;

namespace {

int step = -1;  // which TTL change was running, for the report

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dns_lazy_fuzz: %s (TTL change %d)\n", what, step);
  std::abort();
}

// A copy whose records are decoded and handed over, so it no longer holds the bytes.
Msg decoded(const Msg& m) {
  Msg d = m;
  (void)d.Answer();
  if (d.RecordsOnWire()) fail("mutable access left the records on the wire");
  return d;
}

void expectSame(const Msg& lazy, const Msg& full, const char* what) {
  if (!(lazy.hdr == full.hdr) || !(lazy.question == full.question)) fail(what);
  if (lazy.AnswerCount() != full.Answer().size() || lazy.NsCount() != full.Ns().size() ||
      lazy.ExtraCount() != full.Extra().size()) {
    fail(what);
  }
  if (!(lazy.Answer() == full.Answer()) || !(lazy.Ns() == full.Ns()) || !(lazy.Extra() == full.Extra())) fail(what);
}

Msg readBack(const Msg& m, const char* what) {
  auto packed = m.Pack();
  if (!packed) fail(what);
  auto back = Msg::Unpack(*packed);
  if (!back) fail(what);
  return std::move(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = Msg::Unpack(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  const Msg full = decoded(*m);
  // Off the wire only when a pointer leads into something other than a name.
  const bool kept = m->RecordsOnWire();

  // Read-only questions answered from the bytes.
  const auto info = m->Edns0Info();
  const auto* opt = full.IsEdns0();
  if (info.has_value() != (opt != nullptr)) fail("EDNS0 presence differs");
  if (opt && (info->udp_size != opt->klass || info->extended_rcode != tarnwick::dns::OptExtendedRcode(*opt) ||
              info->version != tarnwick::dns::OptVersion(*opt) || info->dnssec_ok != tarnwick::dns::OptDo(*opt))) {
    fail("EDNS0 settings differ");
  }
  if (tarnwick::dns::GetMinimalTTL(*m) != tarnwick::dns::GetMinimalTTL(full)) fail("minimal TTL differs");
  if (tarnwick::dns::GetNegativeTTL(*m) != tarnwick::dns::GetNegativeTTL(full)) fail("negative TTL differs");

  // The bytes written for the untouched message read back as the message packed anew. A message
  // whose names grow too long when written out in full packs only from its bytes.
  if (!m->Pack()) fail("an untouched message does not pack");
  const Msg fromBytes = readBack(*m, "the untouched bytes do not read back");
  expectSame(fromBytes, full, "the untouched bytes read back as another message");
  if (auto anew = full.Pack()) {
    auto back = Msg::Unpack(*anew);
    if (!back) fail("the message packed anew does not read back");
    expectSame(fromBytes, *back, "untouched bytes and the message packed anew differ");
  }

  // Decoded on first read, the lazy message is the full decode and still writes out its bytes.
  Msg lazy = *m;
  expectSame(lazy, full, "the lazy decode differs from the full decode");
  if (lazy.RecordsOnWire() != kept) fail("reading the records dropped the bytes");
  if (*lazy.Pack() != *m->Pack()) fail("reading the records changed the bytes written");

  // TTLs changed in place equal TTLs changed on decoded records. The amounts come from the input.
  const std::uint32_t amount = size >= 4 ? (std::uint32_t{data[0]} << 8 | data[1]) : 300;
  using Op = void (*)(Msg&, std::uint32_t);
  const Op ops[] = {
      [](Msg& x, std::uint32_t v) { tarnwick::dns::SubtractTTL(x, v); },
      [](Msg& x, std::uint32_t v) { tarnwick::dns::ApplyMaximumTTL(x, v); },
      [](Msg& x, std::uint32_t v) { tarnwick::dns::ApplyMinimalTTL(x, v); },
      [](Msg& x, std::uint32_t v) { tarnwick::dns::SetTTL(x, v); },
      [](Msg& x, std::uint32_t) { tarnwick::dns::NormalizeTTL(x); },
  };
  for (Op op : ops) {
    ++step;
    Msg onWire = *m;
    const Msg& constView = onWire;
    (void)constView.Answer();  // a decoded copy that the change must not leave stale
    Msg plain = full;
    op(onWire, amount);
    op(plain, amount);
    if (onWire.RecordsOnWire() != kept) fail("a TTL change dropped the bytes");
    expectSame(onWire, plain, "a TTL change in place differs from one on decoded records");
    expectSame(readBack(onWire, "TTL-changed bytes do not read back"), plain, "TTL-changed bytes read back wrong");
  }

  step = -1;
  // Bytes that fit go out as they are; otherwise truncation works on the decoded records, as on
  // a message that never held bytes.
  const std::size_t want = size >= 2 ? (std::size_t{data[size - 2]} << 8 | data[size - 1]) : 0;
  Msg t1 = *m;
  Msg t2 = full;
  t1.Truncate(want);
  t2.Truncate(want);
  if (t1.RecordsOnWire()) {
    const std::size_t limit = std::clamp(want, tarnwick::dns::kMinMsgSize, tarnwick::dns::kMaxMsgSize);
    bool tsig = false;
    for (const auto* sec : {&full.Answer(), &full.Ns(), &full.Extra()}) {
      for (const auto& rr : *sec) tsig = tsig || rr.type == tarnwick::dns::TypeTSIG;
    }
    if (t1.Len() > limit && !tsig) fail("bytes kept by truncation do not fit");
    expectSame(t1, full, "truncation changed bytes that fit");
  } else {
    expectSame(t1, t2, "truncation of the lazy message differs");
  }
  return 0;
}
