// Mnemonics of RR types, classes and rcodes, for log text and configuration.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dns/msg.h"

namespace tarnwick::dns {

namespace {

// Names are string literals, so the pointers lookup hands out stay valid for the whole run.
struct Entry {
  std::uint16_t num;
  const char* name;
};

// The IANA "Resource Record (RR) TYPEs" registry, meta types and QTYPEs included; sorted by number.
constexpr Entry kTypes[] = {
    {1, "A"},        {2, "NS"},      {3, "MD"},          {4, "MF"},       {5, "CNAME"},      {6, "SOA"},
    {7, "MB"},       {8, "MG"},      {9, "MR"},          {10, "NULL"},    {11, "WKS"},       {12, "PTR"},
    {13, "HINFO"},   {14, "MINFO"},  {15, "MX"},         {16, "TXT"},     {17, "RP"},        {18, "AFSDB"},
    {19, "X25"},     {20, "ISDN"},   {21, "RT"},         {22, "NSAP"},    {23, "NSAP-PTR"},  {24, "SIG"},
    {25, "KEY"},     {26, "PX"},     {27, "GPOS"},       {28, "AAAA"},    {29, "LOC"},       {30, "NXT"},
    {31, "EID"},     {32, "NIMLOC"}, {33, "SRV"},        {34, "ATMA"},    {35, "NAPTR"},     {36, "KX"},
    {37, "CERT"},    {38, "A6"},     {39, "DNAME"},      {40, "SINK"},    {41, "OPT"},       {42, "APL"},
    {43, "DS"},      {44, "SSHFP"},  {45, "IPSECKEY"},   {46, "RRSIG"},   {47, "NSEC"},      {48, "DNSKEY"},
    {49, "DHCID"},   {50, "NSEC3"},  {51, "NSEC3PARAM"}, {52, "TLSA"},    {53, "SMIMEA"},    {55, "HIP"},
    {56, "NINFO"},   {57, "RKEY"},   {58, "TALINK"},     {59, "CDS"},     {60, "CDNSKEY"},   {61, "OPENPGPKEY"},
    {62, "CSYNC"},   {63, "ZONEMD"}, {64, "SVCB"},       {65, "HTTPS"},   {66, "DSYNC"},     {99, "SPF"},
    {100, "UINFO"},  {101, "UID"},   {102, "GID"},       {103, "UNSPEC"}, {104, "NID"},      {105, "L32"},
    {106, "L64"},    {107, "LP"},    {108, "EUI48"},     {109, "EUI64"},  {128, "NXNAME"},   {249, "TKEY"},
    {250, "TSIG"},   {251, "IXFR"},  {252, "AXFR"},      {253, "MAILB"},  {254, "MAILA"},    {255, "ANY"},
    {256, "URI"},    {257, "CAA"},   {258, "AVC"},       {259, "DOA"},    {260, "AMTRELAY"}, {261, "RESINFO"},
    {262, "WALLET"}, {263, "CLA"},   {264, "IPN"},       {32768, "TA"},   {32769, "DLV"},
};

// Must stay in ascending order of number, like the other tables, since lookup does a binary
// search.
constexpr Entry kClasses[] = {
    {1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"},
};

// Header rcodes and the extended ones of EDNS0 and TSIG (16 is BADVERS in OPT, BADSIG in TSIG).
constexpr Entry kRcodes[] = {
    {0, "NOERROR"},  {1, "FORMERR"},    {2, "SERVFAIL"}, {3, "NXDOMAIN"},  {4, "NOTIMP"},
    {5, "REFUSED"},  {6, "YXDOMAIN"},   {7, "YXRRSET"},  {8, "NXRRSET"},   {9, "NOTAUTH"},
    {10, "NOTZONE"}, {11, "DSOTYPENI"}, {16, "BADVERS"}, {17, "BADKEY"},   {18, "BADTIME"},
    {19, "BADMODE"}, {20, "BADNAME"},   {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"},
};

// Finds the first entry whose number is not below num, then checks for an exact match. Type 54
// falls in a gap: the search stops at 55, HIP, and the result is null. N comes from the array
// itself, so a table can grow without a separate count.
template <std::size_t N>
const char* lookup(const Entry (&table)[N], std::uint16_t num) {
  auto it = std::lower_bound(std::begin(table), std::end(table), num,
                             [](const Entry& e, std::uint16_t n) { return e.num < n; });
  // The end test must come first: 40000 is above the last type number, 32769, and leaves no entry
  // to read.
  return (it != std::end(table) && it->num == num) ? it->name : nullptr;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // unsigned char casts keep toupper defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

const char* TypeToString(std::uint16_t t) { return lookup(kTypes, t); }
const char* ClassToString(std::uint16_t c) { return lookup(kClasses, c); }
// Code 16 reads as BADVERS even when it came from TSIG, as the table has one name per number.
const char* RcodeToString(std::uint16_t r) { return lookup(kRcodes, r); }

std::optional<std::uint16_t> StringToType(std::string_view s) {
  // A plain scan, because the table is sorted by number and not by name.
  for (const auto& e : kTypes) {
    if (equalFold(s, e.name)) return e.num;
  }
  // The generic form of RFC 3597: TYPE<number>.
  if (s.size() > 4 && equalFold(s.substr(0, 4), "TYPE")) {
    // The 16-bit type makes from_chars report a range error above 65535, so TYPE65535 is accepted
    // and TYPE65536 is not.
    std::uint16_t v = 0;
    auto digits = s.substr(4);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The pointer test demands that the digits run to the end: TYPE12x parses as 12 but is
    // refused.
    if (ec == std::errc() && p == digits.data() + digits.size()) return v;
  }
  return std::nullopt;
}

}  // namespace tarnwick::dns
