// The IP list text reader on arbitrary bytes: it must either fail with one of its own errors or
// give a list that, once sorted and merged, holds exactly the addresses of the nets it read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/netlist.h"

using namespace tarnwick::matcher::netlist;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "netlist_text_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

bool inAny(const std::vector<Net>& nets, const IPv6& x) {
  for (const Net& n : nets) {
    if (n.Contains(x)) return true;
  }
  return false;
}

IPv6 lastOf(const Net& n) {
  const IPv6 m = getMask(n.mask);
  return {n.ip[0] | ~m[0], n.ip[1] | ~m[1]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  List l;
  const auto err = LoadFromReader(l, text);
  if (err) {
    const std::string& msg = err.Message();
    if (msg != "line too long" && msg.rfind("invalid data at line #", 0) != 0) fail("unexpected error:", msg);
  }
  const std::vector<Net> raw(l.Entries().begin(), l.Entries().end());
  for (const Net& n : raw) {
    auto back = ParseCIDR(n.String());
    if (!back || !(*back == n)) fail("String does not parse back:", n.String());
  }
  l.Sort();
  const auto e = l.Entries();
  for (std::size_t i = 1; i < e.size(); ++i) {
    if (!(e[i - 1].ip < e[i].ip) || e[i - 1].Contains(e[i].ip)) fail("merged entries overlap");
  }
  if (raw.size() > 2000) return 0;  // keep the quadratic checks below cheap
  for (const Net& n : raw) {
    for (const IPv6& x : {n.ip, lastOf(n), IPv6{n.ip[0], n.ip[1] - 1}, IPv6{lastOf(n)[0], lastOf(n)[1] + 1}}) {
      auto got = l.Contains(x);
      if (!got) fail("Contains failed on a sorted list");
      if (*got != inAny(raw, x)) fail("lookup disagrees with a scan near", n.String());
    }
  }
  return 0;
}
