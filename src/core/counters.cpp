/*
 * Gives each counting thread its own block of counters and adds the blocks up when totals are
 * wanted. The registry owns the blocks, while a thread keeps only a pointer to its own. The
 * remaining functions fold DNS types and rcodes into small enums that can index the counter
 * arrays, and turn enum values into label text.
 */
#include "core/counters.h"

#include <memory>
#include <mutex>
#include <vector>

#include "dns/msg.h"

namespace tarnwick::core {

namespace {

// Every block ever made; taken only when a thread makes its block and when the totals are read.
struct registry {
  std::mutex mu;
  // Held by pointer, so growth of the vector leaves the block addresses kept by threads valid.
  std::vector<std::unique_ptr<QueryCounters>> blocks;
};

registry& reg() {
  static registry* r = new registry;  // outlives every thread that may still count at exit
  return *r;
}

QueryCounters* makeBlock() {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.blocks.push_back(std::make_unique<QueryCounters>());
  return r.blocks.back().get();
}

}  // namespace

QType QTypeOf(std::uint16_t type) {
  // Unlisted types share Other, so the result stays below kQTypes.
  switch (type) {
    case dns::TypeA:
      return QType::A;
    case dns::TypeAAAA:
      return QType::AAAA;
    case dns::TypeCNAME:
      return QType::CNAME;
    case dns::TypeMX:
      return QType::MX;
    case dns::TypeTXT:
      return QType::TXT;
    case dns::TypePTR:
      return QType::PTR;
    case dns::TypeNS:
      return QType::NS;
    case dns::TypeSOA:
      return QType::SOA;
    case dns::TypeSRV:
      return QType::SRV;
    case dns::TypeHTTPS:
      return QType::HTTPS;
    case dns::TypeSVCB:
      return QType::SVCB;
    case dns::TypeANY:
      return QType::ANY;
    default:
      return QType::Other;
  }
}

std::string_view QTypeName(QType t) {
  static constexpr std::string_view names[] = {"A",   "AAAA", "CNAME", "MX",   "TXT", "PTR",  "NS",
                                               "SOA", "SRV",  "HTTPS", "SVCB", "ANY", "other"};
  // Checks the count only; the names must also follow the order of QType.
  static_assert(std::size(names) == kQTypes);
  // Count (13) or anything above it reads as the last name, "other".
  return names[static_cast<std::size_t>(t) < kQTypes ? static_cast<std::size_t>(t) : kQTypes - 1];
}

RcodeClass RcodeClassOf(int rcode) {
  switch (rcode) {
    case dns::RcodeSuccess:
      return RcodeClass::NoError;
    case dns::RcodeNameError:
      return RcodeClass::NXDomain;
    case dns::RcodeServerFailure:
      return RcodeClass::ServFail;
    case dns::RcodeRefused:
      return RcodeClass::Refused;
    default:
      return RcodeClass::Other;
  }
}

std::string_view RcodeClassName(RcodeClass c) {
  static constexpr std::string_view names[] = {"NOERROR", "NXDOMAIN", "SERVFAIL", "REFUSED", "other"};
  static_assert(std::size(names) == kRcodeClasses);
  const auto i = static_cast<std::size_t>(c);
  return names[i < kRcodeClasses ? i : kRcodeClasses - 1];
}

std::string_view AnsweredByName(AnsweredBy a) {
  static constexpr std::string_view names[] = {"other",    "hosts",    "blacklist", "cache",   "lazy_cache",
                                               "upstream", "upstream", "upstream",  "servfail"};
  static_assert(std::size(names) == kAnsweredBy);
  const auto i = static_cast<std::size_t>(a);
  // Out of range falls back to index 0, not to the last entry as in the functions above: here
  // "other" stands first and the last is "servfail".
  return names[i < kAnsweredBy ? i : 0];
}

QueryCounters& ThreadCounters() {
  // Initialised once per thread, so only the first call takes the registry lock.
  thread_local QueryCounters* mine = makeBlock();
  return *mine;
}

QueryCounters::Totals SumCounters() {
  QueryCounters::Totals t{};
  auto& r = reg();
  // Keeps the list of blocks still, but not their values: threads go on counting during the walk,
  // so the totals need not match one instant.
  std::lock_guard lk(r.mu);
  for (const auto& b : r.blocks) {
    QueryCounters::Fields(*b, t, [](const Counter& c, std::uint64_t& sum) { sum += c.Get(); });
  }
  return t;
}

}  // namespace tarnwick::core
