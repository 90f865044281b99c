/*
 * Turns the text of a Redis URL into RedisOptions. ParseRedisURL picks the parser by scheme:
 * address lists are split from the raw text by parseSeeds, and single-server URLs go through the
 * URL library to parseTCP or parseUnix. parseSeeds rebuilds a one-host URL for each address and
 * hands it to parseTCP, so lists and single servers follow the same rules. setupConnParams then
 * reads the query through queryOptions, where taking out what is known leaves what must be
 * refused. Failures travel back as error values, and the options own copies of their text.
 */
#include "cache/redis_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <vector>

namespace tarnwick::cache {

namespace urls = boost::urls;
using base::Error;
using base::Errorf;
using base::Result;

namespace {

Result<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) return base::Fail(Errorf("parsing {:?}: value out of range", s));
  // The whole text must be used up: "12x" stops at the x and fails, and a lone "+" leaves nothing
  // to read.
  if (ec != std::errc() || p != last || first == last) return base::Fail(Errorf("parsing {:?}: invalid syntax", s));
  return v;
}

// The query parameters; each read takes a parameter out, so what is left at the end was not
// recognised. The first bad value is kept as the error.
class queryOptions {
 public:
  explicit queryOptions(const urls::url_view& u) {
    for (auto p : u.params()) q_[std::string(p.key)].push_back(std::string(p.value));
  }

  // The last value given for name, or empty text.
  std::string str(const std::string& name) {
    auto it = q_.find(name);
    if (it == q_.end()) return {};
    // Repeated parameters keep their order, so "db=1&db=2" gives "2".
    std::string v = it->second.back();
    q_.erase(it);
    return v;
  }

  // Absent, empty and bad values all come back as 0; a bad one is told apart only by err(), to be
  // looked at after the reads.
  std::int64_t integer(const std::string& name) {
    const std::string s = str(name);
    if (s.empty()) return 0;
    auto v = parseInt(s);
    if (!v) {
      setErr(Errorf("redis: invalid {} number: {}", name, v.error()));
      return 0;
    }
    return *v;
  }

  // Tries a bare number first, then the unit form: "30" is 30 seconds and "1m30s" goes to
  // ParseDuration. A number too large for 64 bits falls through as well and is refused there.
  URLDuration duration(const std::string& name) {
    const std::string s = str(name);
    if (s.empty()) return {};
    // A bare number counts as seconds; zero or less switches the setting off.
    if (auto i = parseInt(s)) {
      if (*i <= 0) return {URLDuration::Kind::Off, {}};
      // The seconds become nanoseconds in 64 bits, so 9223372036 is the most that fits.
      if (*i > std::numeric_limits<std::int64_t>::max() / 1'000'000'000) {
        setErr(Errorf("redis: invalid {} duration: {}", name, Errorf("invalid duration {:?}", s)));
        return {};
      }
      return {URLDuration::Kind::Set, std::chrono::seconds(*i)};
    }
    auto d = ParseDuration(s);
    if (!d) {
      setErr(base::Wrapf(d.error(), "redis: invalid {} duration: ", name));
      return {};
    }
    return {URLDuration::Kind::Set, *d};
  }

  bool boolean(const std::string& name) {
    const std::string s = str(name);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0" || s.empty()) return false;
    setErr(Errorf("redis: invalid {} boolean: expected true/false/1/0 or an empty string, got {:?}", name, s));
    return false;
  }

  const Error& err() const { return err_; }

  // Names of the parameters nobody asked for, sorted.
  std::vector<std::string> remaining() const {
    std::vector<std::string> r;
    for (const auto& [k, v] : q_) r.push_back(k);
    return r;  // std::map keeps them sorted
  }

 private:
  void setErr(Error e) {
    // Reading goes on after a bad value, so with several of them the order of the reads decides
    // which one is reported.
    if (!err_) err_ = std::move(e);
  }
  std::map<std::string, std::vector<std::string>> q_;
  Error err_;
};

Error setupConnParams(const urls::url_view& u, RedisOptions& o, bool sentinel) {
  queryOptions q(u);
  // Asked for only here, so in any other URL these two names stay in q and are refused below as
  // unexpected.
  if (sentinel) {
    o.sentinelUsername = q.str("sentinel_username");
    o.sentinelPassword = q.str("sentinel_password");
  }
  // Read as text because integer() gives 0 for an absent value too. The path's database is already
  // in o.db, so it stays unless the query names one: "/1?db=2" gives 2 and "/1" gives 1.
  if (const std::string db = q.str("db"); !db.empty()) {
    auto v = parseInt(db);
    if (!v) return base::Wrapf(v.error(), "redis: invalid database number: ");
    o.db = *v;
  }
  o.maxRetries = q.integer("max_retries");
  o.poolSize = q.integer("pool_size");
  o.minIdleConns = q.integer("min_idle_conns");
  o.minRetryBackoff = q.duration("min_retry_backoff");
  o.maxRetryBackoff = q.duration("max_retry_backoff");
  o.dialTimeout = q.duration("dial_timeout");
  o.readTimeout = q.duration("read_timeout");
  o.writeTimeout = q.duration("write_timeout");
  o.maxConnAge = q.duration("max_conn_age");
  o.poolTimeout = q.duration("pool_timeout");
  o.idleTimeout = q.duration("idle_timeout");
  o.idleCheckFrequency = q.duration("idle_check_frequency");
  o.poolFIFO = q.boolean("pool_fifo");
  // Both checks come after the last read: before it, a bad value would go unseen and known names
  // would still count as unexpected.
  if (q.err()) return q.err();
  if (auto r = q.remaining(); !r.empty()) return Errorf("redis: unexpected option: {}", fmt::join(r, ", "));
  return {};
}

void setUserPassword(const urls::url_view& u, RedisOptions& o) {
  if (!u.has_userinfo()) return;
  o.username = u.user();
  if (u.has_password()) o.password = u.password();
}

Result<RedisOptions> parseTCP(const urls::url_view& u, bool tls, bool sentinel = false) {
  RedisOptions o;
  o.tls = tls;
  setUserPassword(u, o);
  o.host = u.host_address();
  if (o.host.empty()) o.host = "localhost";
  // A URL may end its host with a bare colon; "h:" keeps the default port 6379.
  if (u.has_port() && !u.port().empty()) {
    auto p = parseInt(u.port());
    if (!p || *p > 65535) return base::Fail(Errorf("redis: invalid port: {}", std::string_view(u.port())));
    o.port = static_cast<std::uint16_t>(*p);
  }

  // Empty segments do not count: "/", "//2" and "/2/" are fine.
  const std::string path = u.path();
  // These are views into path, so path has to be a named string that outlives them.
  std::vector<std::string_view> segs;
  for (std::size_t i = 0; i < path.size();) {
    // Traced for "/2/": an empty piece at 0, "2" from 1 to 2, then i is 3 and the loop ends.
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) segs.emplace_back(std::string_view(path).substr(i, j - i));
    i = j + 1;
  }
  if (segs.size() == 1) {
    auto db = parseInt(segs[0]);
    if (!db) return base::Fail(Errorf("redis: invalid database number: {:?}", segs[0]));
    o.db = *db;
  } else if (segs.size() > 1) {
    return base::Fail(Errorf("redis: invalid URL path: {}", path));
  }

  if (auto e = setupConnParams(u, o, sentinel)) return base::Fail(e);
  return o;
}

Result<RedisOptions> parseUnix(const urls::url_view& u) {
  RedisOptions o;
  o.unixSocket = true;
  setUserPassword(u, o);
  o.path = u.path();
  if (o.path.empty()) return base::Fail(Error::New("redis: empty unix socket path"));
  if (auto e = setupConnParams(u, o, false)) return base::Fail(e);
  return o;
}

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

// [user:password@]host:port[,host:port...][/[0]][?options] after the scheme (a cluster's seeds), or
// [user:password@]host:port[,host:port...]/master-name[?options] (a Sentinel set's addresses).
// Each address is read as the host of a redis:// URL with the same user part, path and query, so
// the addresses, the log-in and the options mean what they mean there. The addresses are checked
// first: the URL parser would take an empty one, or one without a host, for localhost.
Result<RedisOptions> parseSeeds(std::string_view rest, bool tls, bool sentinel) {
  const std::string_view kind = sentinel ? "sentinel" : "cluster";
  const std::string_view noun = sentinel ? "sentinel" : "seed";
  if (!rest.starts_with("//")) return base::Fail(Errorf("redis: {} URL without a host", kind));
  rest.remove_prefix(2);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view hosts = rest.substr(0, end);
  std::string_view tail = rest.substr(end);
  std::string_view userinfo;
  // The user part keeps its '@', so it can be pasted before each address as it is; without one it
  // is empty and adds nothing.
  if (const auto at = hosts.rfind('@'); at != std::string_view::npos) {
    userinfo = hosts.substr(0, at + 1);
    hosts.remove_prefix(at + 1);
  }
  if (hosts.empty()) return base::Fail(Errorf("redis: {} URL without a host", kind));

  // A Sentinel URL's path is the master's name, not a database.
  std::string masterName;
  if (sentinel) {
    const std::size_t pathEnd = std::min(tail.find_first_of("?#"), tail.size());
    std::string_view path = tail.substr(0, pathEnd);
    // Only the query stays in tail, as parseTCP would read the name as a database number:
    // "//a,b/main?db=1" leaves hosts "a,b", path "/main" and tail "?db=1".
    tail.remove_prefix(pathEnd);
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.empty()) return base::Fail(Error::New("redis: sentinel URL without a master name"));
    // Looked for before decoding, so a slash written as %2F may be part of the name.
    if (path.find('/') != std::string_view::npos) {
      return base::Fail(Errorf("redis: invalid master name (one path segment expected): {}", path));
    }
    auto decoded = urls::make_pct_string_view(path);
    if (!decoded) return base::Fail(Errorf("redis: invalid master name: {}", path));
    masterName = decoded->decode();
    // Checked after decoding, which catches an escaped space or line break. As unsigned values,
    // bytes from 0x80 up pass, so UTF-8 names are accepted.
    for (const unsigned char ch : masterName) {
      if (ch <= ' ' || ch == 0x7f) return base::Fail(Errorf("redis: invalid master name: {}", path));
    }
  }

  RedisOptions o;
  // The bound is <= so that a trailing comma gives one last, empty address: for "a," i becomes 2,
  // the size, and the address is refused instead of being dropped.
  for (std::size_t i = 0; i <= hosts.size();) {
    const std::size_t j = std::min(hosts.find(',', i), hosts.size());
    const std::string_view seed = hosts.substr(i, j - i);
    i = j + 1;
    if (seed.empty()) return base::Fail(Errorf("redis: empty {} address in {} URL", noun, kind));
    std::string_view port;
    if (seed.front() == '[') {
      const auto close = seed.find(']');
      // Only a colon may follow the bracket. In "[::1]:7000" it closes at 4, so the port starts at
      // 6.
      if (close == std::string_view::npos || (close + 1 < seed.size() && seed[close + 1] != ':')) {
        return base::Fail(Errorf("redis: invalid {} address: {}", noun, seed));
      }
      if (close + 1 < seed.size()) port = seed.substr(close + 2);
    } else {
      const auto colon = seed.find(':');
      if (colon != seed.rfind(':')) {
        return base::Fail(Errorf("redis: invalid {} address (an IPv6 address goes in brackets): {}", noun, seed));
      }
      if (colon == 0) return base::Fail(Errorf("redis: {} address without a host: {}", noun, seed));
      if (colon != std::string_view::npos) port = seed.substr(colon + 1);
    }
    if (!port.empty()) {
      auto p = parseInt(port);
      // parseInt takes a leading plus, which the digit test refuses, so "+7000" is no port;
      // neither is 0.
      if (!p || *p <= 0 || *p > 65535 || !std::isdigit(static_cast<unsigned char>(port.front()))) {
        return base::Fail(Errorf("redis: invalid port: {}", port));
      }
    }
    const std::string one = fmt::format("redis://{}{}{}", userinfo, seed, tail);
    auto parsed = urls::parse_uri_reference(one);
    if (!parsed) return base::Fail(Errorf("redis: invalid {} address: {}", noun, seed));
    auto so = parseTCP(*parsed, tls, sentinel);
    if (!so) return base::Fail(so.error());
    // Sentinels listen on 26379 unless told otherwise.
    RedisSeed s{so->host, port.empty() && sentinel ? std::uint16_t{26379} : so->port};
    // The first address supplies the settings shared by the set, as the others repeat the same
    // user part and query. s is made earlier because this move takes the host away.
    if (o.seeds.empty()) o = std::move(*so);
    o.seeds.push_back(std::move(s));
  }
  if (sentinel) {
    o.sentinel = true;
    o.masterName = std::move(masterName);
    // The master's address comes from the sentinels; until then there is none.
    o.host.clear();
    o.port = 0;
    // Returning here skips the database check, so a Sentinel URL keeps the db its query gives.
    return o;
  }
  if (o.db != 0) return base::Fail(Errorf("redis: a cluster has only database 0, not {}", o.db));
  o.cluster = true;
  o.host = o.seeds.front().host;
  o.port = o.seeds.front().port;
  return o;
}

}  // namespace

std::string RedisHostPort(std::string_view host, std::uint16_t port) {
  // Host and port come apart, so a colon in the host means IPv6: "::1" and 6379 give "[::1]:6379".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string RedisOptions::Addr() const {
  if (unixSocket) return path;
  if (!cluster && !sentinel) return RedisHostPort(host, port);
  std::string r;
  for (const auto& s : seeds) {
    if (!r.empty()) r += ',';
    r += RedisHostPort(s.host, s.port);
  }
  return r;
}

Result<RedisOptions> ParseRedisURL(std::string_view url) {
  // The seed list is no URL authority, so these are read before the URL parser sees them.
  if (const auto colon = url.find(':'); colon != std::string_view::npos) {
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme == "redis+cluster") return parseSeeds(url.substr(colon + 1), false, false);
    if (scheme == "rediss+cluster") return parseSeeds(url.substr(colon + 1), true, false);
    if (scheme == "redis+sentinel") return parseSeeds(url.substr(colon + 1), false, true);
    // The sentinels name the master by its IP address, which a certificate seldom carries.
    if (scheme == "rediss+sentinel") {
      return base::Fail(Error::New("redis: rediss+sentinel:// (TLS to a Sentinel-named master) is not supported"));
    }
  }
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return base::Fail(Error::New(parsed.error().message()));
  const urls::url_view& u = *parsed;
  // Schemes are case-insensitive (RFC 3986 3.1).
  const std::string scheme = lower(u.scheme());
  if (scheme == "redis") return parseTCP(u, false);
  if (scheme == "rediss") return parseTCP(u, true);
  if (scheme == "unix") return parseUnix(u);
  return base::Fail(Errorf("redis: invalid URL scheme: {}", scheme));
}

// Adds up the number and unit pairs as unsigned nanoseconds and applies the sign last: "-1m30s" is
// 60,000,000,000 plus 30,000,000,000, negated.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return base::Fail(Errorf("invalid duration {:?}", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  struct unit {
    std::string_view name;
    std::int64_t ns;
  };
  static constexpr unit units[] = {{"ns", 1},
                                   {"us", 1'000},
                                   {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
                                   {"\xce\xbcs", 1'000},  // U+03BC Greek small mu
                                   {"ms", 1'000'000},
                                   {"s", 1'000'000'000},
                                   {"m", 60'000'000'000},
                                   {"h", 3'600'000'000'000}};
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(isDigit(s[0]) || s[0] == '.')) return invalid();
    // The integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // True exactly when whole * 10 plus the digit would pass kMax. The loop runs on, and the
      // wrapped value is never used.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    if (overflow) return invalid();
    const bool hadWhole = i > 0;
    // The fraction, kept as digits over a power of ten.
    std::uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        // After 18 digits scale is 10^18 and the rest are skipped, which keeps frac in 64 bits; i
        // still moves past them to the unit.
        if (scale < 1'000'000'000'000'000'000ULL) {  // digits beyond 19 cannot matter
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
      hadFrac = i > start;
    }
    if (!hadWhole && !hadFrac) return invalid();
    s.remove_prefix(i);
    std::size_t j = 0;
    while (j < s.size() && s[j] != '.' && !isDigit(s[j])) ++j;
    // Reached by "30", and by "1.2.3s", where the second dot stands in the unit's place.
    if (j == 0) return base::Fail(Errorf("missing unit in duration {:?}", orig));
    const std::string_view name = s.substr(0, j);
    s.remove_prefix(j);
    const unit* found = nullptr;
    for (const auto& un : units) {
      if (un.name == name) found = &un;
    }
    if (!found) return base::Fail(Errorf("unknown unit {:?} in duration {:?}", name, orig));
    const auto per = static_cast<std::uint64_t>(found->ns);
    if (whole > kMax / per) return invalid();
    std::uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5s" this adds 5 * 1,000,000,000 / 10 = 500,000,000. Floating point is used because
      // frac * per can pass 64 bits; what is left below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<long double>(frac) * static_cast<long double>(per) /
                                      static_cast<long double>(scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Both terms are at most kMax, so their sum fits in 64 unsigned bits and the test sees the
    // true value.
    if (total > kMax) return invalid();
  }
  const auto r = static_cast<std::int64_t>(total);
  // r is at most kMax, so negating it cannot overflow.
  return std::chrono::nanoseconds(neg ? -r : r);
}

}  // namespace tarnwick::cache
