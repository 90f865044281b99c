// Resident memory of loaded rule lists: two geosite categories in one domain set and the geoip cn
// list, each measured with the decoded file still in the load cache and after the purge (with the
// freed memory handed back to the system).
//
//   rules_mem GEOSITE.dat GEOIP.dat
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "matcher/domain_load.h"
#include "matcher/load_cache.h"
#include "matcher/netlist_load.h"

using namespace tarnwick::matcher;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void purge() {
  load_cache::GetCache().Purge();
  malloc_trim(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s GEOSITE.dat GEOIP.dat\n", argv[0]);
    return 2;
  }
  const std::string site = argv[1], ip = argv[2];
  malloc_trim(0);
  const long base = rssKiB();

  auto m = domain::NewMixMatcher<domain::NoValue>();
  const std::vector<std::string> entries = {"ext:" + site + ":geolocation-!cn", "ext:" + site + ":cn"};
  if (auto err = domain::BatchLoad<domain::NoValue>(*m, entries)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  const long withCache = rssKiB();
  purge();
  const long domains = rssKiB();
  std::printf("geosite geolocation-!cn + cn: %zu rules\n", m->Len());
  std::printf("  rss before load            %7ld KiB\n", base);
  std::printf("  rss loaded, cache held     %7ld KiB  (+%ld)\n", withCache, withCache - base);
  std::printf("  rss after purge and trim   %7ld KiB  (+%ld)\n", domains, domains - base);

  netlist::List l;
  const std::vector<std::string> files = {ip + ":cn"};
  if (auto err = netlist::BatchLoadFromFiles(l, files)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  l.Sort();
  const long ipCache = rssKiB();
  purge();
  const long ips = rssKiB();
  std::printf("geoip cn: %zu nets after merge (%zu bytes of entries)\n", l.Len(), l.Len() * sizeof(netlist::Net));
  std::printf("  rss loaded, cache held     %7ld KiB  (+%ld)\n", ipCache, ipCache - domains);
  std::printf("  rss after purge and trim   %7ld KiB  (+%ld)\n", ips, ips - domains);
  return 0;
}
