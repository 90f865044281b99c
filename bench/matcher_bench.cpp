// Lookups in the largest real geosite category and in the geoip cn list.
//
// The rules of category geolocation-!cn are read from the text rendering of the geosite file
// (geosite-v2fly-dlc_plain.yml) and the networks from geoip-v2fly-cn.txt, both under
// $TARNWICK_SHARED/data/geo (default: the shared folder beside the source tree). Without them
// the benchmarks report an error and run nothing. Counters: allocs per lookup (a counting
// operator new), heap held by the loaded matcher.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "dns/msg.h"
#include "matcher/domain.h"
#include "matcher/msg_matcher.h"
#include "matcher/netlist.h"

namespace {

using namespace tarnwick;
using matcher::domain::MixMatcher;
using matcher::domain::NoValue;

std::string geoDir() {
  const char* s = std::getenv("TARNWICK_SHARED");
  return std::string(s ? s : TARNWICK_DEFAULT_SHARED) + "/data/geo/";
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

// The rules of one category of the plain geosite rendering, attributes dropped.
std::vector<std::string> categoryRules(const std::string& category) {
  std::ifstream f(geoDir() + "geosite-v2fly-dlc_plain.yml");
  std::vector<std::string> rules;
  std::string line;
  bool in = false;
  const std::string head = "  - name: \"" + category + "\"";
  while (std::getline(f, line)) {
    if (line.rfind("  - name: ", 0) == 0) {
      if (in) break;
      in = line == head;
      continue;
    }
    if (!in) continue;
    const auto q = line.find("- \"");
    if (q == std::string::npos) continue;
    std::string r;
    for (std::size_t i = q + 3; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;  // YAML double-quoted escapes: \\ and \"
      r.push_back(line[i]);
    }
    if (auto at = r.rfind(":@"); at != std::string::npos) r.resize(at);
    rules.push_back(std::move(r));
  }
  return rules;
}

struct Site {
  std::shared_ptr<MixMatcher<NoValue>> m;
  std::vector<std::string> domains;  // patterns of the domain rules
  std::size_t rules = 0;
  double heapMiB = 0;
};

const Site* site() {
  static const Site* s = []() -> const Site* {
    auto rules = categoryRules("geolocation-!cn");
    if (rules.empty()) return nullptr;
    auto* st = new Site;
    const std::size_t before = heapInUse();
    st->m = matcher::domain::NewMixMatcher<NoValue>();
    for (const auto& r : rules) {
      if (st->m->Add(r, {})) continue;
      if (r.rfind("domain:", 0) == 0) st->domains.push_back(r.substr(7));
    }
    st->m->Prepare();  // builds the expression set
    st->heapMiB = static_cast<double>(heapInUse() - before) / (1 << 20);
    st->rules = rules.size();
    return st;
  }();
  return s;
}

int labels(std::string_view s) { return 1 + static_cast<int>(std::count(s.begin(), s.end(), '.')); }

// 1024 names of exactly n labels: hits lie under a domain rule, misses under a known TLD but no
// rule.
std::vector<std::string> names(const Site& s, int n, bool hit) {
  std::mt19937 rng(n * 2 + hit);
  std::vector<std::string> out;
  while (out.size() < 1024) {
    std::string name;
    if (hit) {
      const std::string& d = s.domains[rng() % s.domains.size()];
      if (labels(d) > n) continue;
      name = d;
      for (int k = labels(d); k < n; ++k) name = "w" + std::to_string(k) + "." + name;
    } else {
      name = "nosuchname" + std::to_string(rng() % 100000) + (rng() % 2 ? ".com" : ".net");
      for (int k = 2; k < n; ++k) name = "h" + std::to_string(k) + "." + name;
      if (n == 1) name = "nosuchtld" + std::to_string(rng() % 1000);
      if (s.m->Match(name)) continue;
    }
    if (hit && !s.m->Match(name)) continue;
    out.push_back(name + ".");
  }
  return out;
}

void BM_MixMatcher(benchmark::State& state) {
  const Site* s = site();
  if (!s) {
    state.SkipWithError("no shared geo data");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  const bool hit = state.range(1) != 0;
  const auto ns = names(*s, n, hit);
  const std::size_t mask = static_cast<std::size_t>(state.range(2)) - 1;
  std::size_t i = 0, found = 0;
  const std::uint64_t a0 = gAllocs.load();
  for (auto _ : state) {
    found += s->m->Match(ns[i++ & mask]) != nullptr;
  }
  benchmark::DoNotOptimize(found);
  if (found != static_cast<std::size_t>(hit ? state.iterations() : 0)) state.SkipWithError("unexpected lookup result");
  state.counters["allocs/op"] = static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations());
  state.counters["rules"] = static_cast<double>(s->rules);
  state.counters["heap_MiB"] = s->heapMiB;
}
// Cycling through 1024 names keeps most of the trie out of the caches; 16 names stay in them.
BENCHMARK(BM_MixMatcher)->ArgNames({"labels", "hit", "names"})->ArgsProduct({{2, 3, 4, 5}, {1, 0}, {1024, 16}});

// The share of a miss spent in the category's regular expressions (one RE2::Set pass).
void BM_RegexPart(benchmark::State& state) {
  const Site* s = site();
  if (!s) {
    state.SkipWithError("no shared geo data");
    return;
  }
  const auto ns = names(*s, 4, false);
  std::size_t i = 0, found = 0;
  for (auto _ : state) found += s->m->Regex().Match(ns[i++ & 15]) != nullptr;
  benchmark::DoNotOptimize(found);
  state.counters["regexps"] = static_cast<double>(s->m->Regex().Len());
}
BENCHMARK(BM_RegexPart);

// The rest of a miss: normalising the name, the exact-name probe and the label walk.
void BM_NamePart(benchmark::State& state) {
  const Site* s = site();
  if (!s) {
    state.SkipWithError("no shared geo data");
    return;
  }
  const auto ns = names(*s, 4, false);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const matcher::domain::UnifiedName u(ns[i++ & 15]);
    found += s->m->Full().MatchUnified(u.View()) != nullptr;
    found += s->m->Domain().MatchUnified(u.View()) != nullptr;
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_NamePart);

// Misses of 4-label names from several threads at once, as the serving threads ask: shows what
// the shared expression set's internal locking costs when cores contend for it.
void BM_MixMatcherThreads(benchmark::State& state) {
  const Site* s = site();
  if (!s) {
    state.SkipWithError("no shared geo data");
    return;
  }
  const auto ns = names(*s, 4, state.range(0) != 0);
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7, found = 0;
  for (auto _ : state) found += s->m->Match(ns[i++ & 1023]) != nullptr;
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_MixMatcherThreads)->ArgName("hit")->Arg(0)->Arg(1)->Threads(1)->Threads(3)->UseRealTime();

// The same 4-label lookups from a query message, as the blacklist and the diversion ask.
void BM_QNameMatcher(benchmark::State& state) {
  const Site* s = site();
  if (!s) {
    state.SkipWithError("no shared geo data");
    return;
  }
  const auto ns = names(*s, 4, state.range(0) != 0);
  std::vector<dns::Msg> qs;
  for (const auto& n : ns) qs.push_back(dns::Msg::NewQuery(*dns::Name::FromText(n), dns::TypeA));
  const auto qm = matcher::msg_matcher::NewQNameMatcher(s->m);
  std::size_t i = 0, found = 0;
  const std::uint64_t a0 = gAllocs.load();
  for (auto _ : state) found += qm->MatchMsg(qs[i++ & 1023]);
  benchmark::DoNotOptimize(found);
  state.counters["allocs/op"] = static_cast<double>(gAllocs.load() - a0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QNameMatcher)->ArgName("hit")->Arg(1)->Arg(0);

struct Geoip {
  matcher::netlist::List l;
  std::vector<matcher::netlist::IPv6> probes[2];  // IPv4 (mapped), IPv6
};

const Geoip* geoip() {
  static const Geoip* g = []() -> const Geoip* {
    auto* st = new Geoip;
    if (matcher::netlist::LoadFromTextFile(st->l, geoDir() + "geoip-v2fly-cn.txt")) {
      delete st;
      return nullptr;
    }
    const auto raw = std::vector<matcher::netlist::Net>(st->l.Entries().begin(), st->l.Entries().end());
    st->l.Sort();
    // Per family, half the probes inside listed nets, half random addresses (mostly outside).
    std::mt19937_64 rng(1);
    for (int fam = 0; fam < 2; ++fam) {
      while (st->probes[fam].size() < 4096) {
        matcher::netlist::IPv6 x;
        if (st->probes[fam].size() % 2 == 0) {
          const auto& n = raw[rng() % raw.size()];
          const auto m = matcher::netlist::getMask(n.mask);
          x = {n.ip[0] | (rng() & ~m[0]), n.ip[1] | (rng() & ~m[1])};
        } else if (fam == 0) {
          x = {0, 0x0000ffff00000000ull | (rng() & 0xffffffffull)};
        } else {
          x = {0x2000000000000000ull | (rng() >> 4), rng()};
        }
        const bool v4 = x[0] == 0 && (x[1] >> 32) == 0xffff;
        if (v4 == (fam == 0)) st->probes[fam].push_back(x);
      }
    }
    return st;
  }();
  return g;
}

void BM_ListContains(benchmark::State& state) {
  const Geoip* g = geoip();
  if (!g) {
    state.SkipWithError("no shared geo data");
    return;
  }
  const auto& probes = g->probes[state.range(0) == 4 ? 0 : 1];
  std::size_t i = 0, found = 0;
  for (auto _ : state) found += *g->l.Contains(probes[i++ & 4095]);
  benchmark::DoNotOptimize(found);
  state.counters["nets"] = static_cast<double>(g->l.Len());
  state.counters["hit_ratio"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListContains)->ArgName("family")->Arg(4)->Arg(6);

}  // namespace
