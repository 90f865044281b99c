// Unpack -> pack -> unpack must give the same message with and without compression, and
// truncation must give a message that packs within the requested size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "dns/msg.h"

using tarnwick::dns::kMaxMsgSize;
using tarnwick::dns::kMinMsgSize;
using tarnwick::dns::Msg;
using tarnwick::dns::Name;
using tarnwick::dns::TypeTSIG;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "dns_msg_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

std::size_t plainLen(Msg m) {
  m.compress = false;
  return m.Len();
}

// Packs m and checks the bytes unpack to m again. Returns the packed size, or 0 when m is too
// large to pack at all (possible: names expand when their pointers are resolved).
std::size_t checkRoundTrip(const Msg& m) {
  std::uint8_t buf[512];
  std::vector<std::uint8_t> spill;
  auto packed = m.PackTo(buf, spill);
  if (!packed) {
    if (plainLen(m) > kMaxMsgSize) return 0;
    fail("pack failed:", packed.error().Message());
  }
  if (packed->size() != m.Len()) fail("Len() differs from the packed size");
  auto back = Msg::Unpack(*packed);
  if (!back) fail("repacked message does not unpack:", back.error().Message());
  back->compress = m.compress;
  if (!(*back == m)) fail("round trip changed the message", m.compress ? "(compressed)" : "(plain)");
  return packed->size();
}

bool hasTSIG(const Msg& m) {
  for (const auto* sec : {&m.Answer(), &m.Ns(), &m.Extra()}) {
    for (const auto& rr : *sec) {
      if (rr.type == TypeTSIG) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = Msg::Unpack(std::span<const std::uint8_t>(data, size));
  if (!m) {
    if (m.error().Message().empty()) fail("unpack failed without a message");
    return 0;
  }

  for (const auto& q : m->question) {
    auto again = Name::FromText(q.name.String());
    if (!again || !(*again == q.name)) fail("name text does not parse back:", q.name.String());
  }

  for (bool compress : {false, true}) {
    Msg c = *m;
    c.compress = compress;
    checkRoundTrip(c);
  }

  // The truncation size comes from the input's last two bytes.
  std::size_t want = size >= 2 ? (std::size_t{data[size - 2]} << 8 | data[size - 1]) : 0;
  Msg t = *m;
  t.Truncate(want);
  std::size_t limit = std::max(want, kMinMsgSize);
  std::size_t got = checkRoundTrip(t);
  if (hasTSIG(*m)) {
    if (!(t == *m)) fail("a message with TSIG was changed by Truncate");
    return 0;
  }
  if (got == 0 || got > limit) {
    // Only the header, the questions and the OPT record are kept regardless of size.
    Msg floor = t;
    floor.Answer().clear();
    floor.Ns().clear();
    floor.Extra().clear();
    if (const auto* opt = t.IsEdns0()) floor.Extra().push_back(*opt);
    floor.compress = true;
    if (floor.Len() <= limit) fail("truncated message is over the size or does not pack");
  }
  return 0;
}
