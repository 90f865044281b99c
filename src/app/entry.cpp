/*
 * Turns the options into the chain of steps that queries run through: hosts, domain blacklist,
 * cache, forwarding (one upstream group or the local/remote split) and TTL limits, in that order.
 * initEntry appends the configured steps and links them into one node. Upstream texts pass through
 * initFastForwardArgs, which expands the system entry and checks addresses, and parseFastUpstream,
 * which splits one URL into an address and its settings. ChainState can carry a cache backend from
 * one build to the next and is written only after the whole chain has been built.
 */
#include "app/entry.h"

#include <malloc.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdint>

#include "app/diversion.h"
#include "app/lists.h"
#include "app/steps.h"
#include "app/system_resolvers.h"
#include "core/plugin.h"
#include "log/log.h"
#include "matcher/load_cache.h"
#include "matcher/msg_matcher.h"
#include "plugin/cache.h"
#include "plugin/hosts.h"
#include "plugin/ttl.h"
#include "seq/seq.h"
#include "upstream/addr_check.h"
#include "upstream/upstream_factory.h"

namespace tarnwick::app {

namespace urls = boost::urls;
namespace ff = plugin;
using base::Error;
using base::Result;

namespace {

// The first value of a query parameter, or empty text when the key is missing.
std::string firstParam(const urls::url_view& u, std::string_view key) {
  auto params = u.params();
  auto it = params.find(key);
  // A missing key and an empty value look the same to the caller; where the difference matters,
  // test with contains() first, as max_conns does.
  if (it == params.end()) return {};
  return std::string((*it).value);
}

// Reads a whole decimal text. from_chars accepts a minus sign but no plus, so a leading plus is
// skipped by hand; "+30" gives 30, while "30s", "+" and empty text are invalid syntax.
Result<std::int64_t> parseInt(const std::string& s) {
  std::int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) return base::Fail(base::Errorf("parsing \"{}\": value out of range", s));
  if (ec != std::errc() || p != last || first == last) {
    return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", s));
  }
  return v;
}

}  // namespace

Result<ff::UpstreamConfig> parseFastUpstream(const std::string& text, const Opt& opt) {
  std::string s = text;
  // A scheme has to be there before parsing: "dns.example.test:53" alone would be read as scheme
  // "dns.example.test" with path "53".
  if (s.find("://") == std::string::npos) s = "udp://" + s;
  auto parsed = urls::parse_uri_reference(s);
  if (!parsed) return base::Fail(Error::New(parsed.error().message()));
  // An owning, editable copy, since parsed is only a view into s and the query is cut off below.
  urls::url u(*parsed);

  ff::UpstreamConfig c;
  c.DialAddr = firstParam(u, "netaddr");
  c.Socks5 = firstParam(u, "socks5");
  // Only the exact text "true" switches a flag on; "1" or "TRUE" leaves it off.
  c.EnableHTTP3 = firstParam(u, "enable_http3") == "true";
  c.EnablePipeline = firstParam(u, "enable_pipeline") == "true";
  c.MaxConns = 4;
  c.InsecureSkipVerify = opt.Insecure;
  if (auto ka = firstParam(u, "keepalive"); !ka.empty()) {
    auto v = parseInt(ka);
    if (!v) return base::Fail(base::Wrapf(v.error(), "invalid keepalive arg, "));
    // Checked before the cast to int: 3000000000 fits the 64-bit parse but not IdleTimeout, and is
    // reported rather than cut down to another number.
    if (*v < INT32_MIN || *v > INT32_MAX) {
      return base::Fail(base::Wrapf(base::Errorf("parsing \"{}\": value out of range", ka), "invalid keepalive arg, "));
    }
    c.IdleTimeout = static_cast<int>(*v);
  }
  // Tests for presence, not for a value, so an empty "max_conns=" still goes to ParseMaxConns,
  // whereas an empty keepalive counts as unset.
  if (u.params().contains("max_conns")) {
    auto v = upstream::ParseMaxConns(firstParam(u, "max_conns"));
    if (!v) return base::Fail(v.error());
    c.MaxConns = *v;
  }
  u.remove_query();
  c.Addr = std::string(u.buffer());
  return c;
}

Result<ff::Args> initFastForwardArgs(const std::vector<std::string>& given, const Opt& opt) {
  std::vector<std::string> upstreams;
  for (const auto& text : given) {
    if (text != kSystemUpstream) {
      upstreams.push_back(text);
      continue;
    }
    auto sys = SystemUpstreams(opt.ResolvConf, opt.ServerAddr);
    if (!sys) return base::Fail(sys.error());
    // Expanded in place, so the configured order is kept; the choice of the first upstream below
    // depends on it.
    upstreams.insert(upstreams.end(), sys->begin(), sys->end());
  }
  ff::Args args;
  for (const auto& text : upstreams) {
    auto c = parseFastUpstream(text, opt);
    if (!c) return base::Fail(base::Wrapf(c.error(), "invalid upstream address [{}], ", text));
    // Refused here rather than failing every query later; udpme addresses never reach the factory.
    if (auto err = upstream::CheckAddr(c->Addr, c->DialAddr)) {
      return base::Fail(base::Wrapf(err, "invalid upstream address [{}], ", text));
    }
    args.Upstream.push_back(std::move(*c));
  }
  // Set after the expansion: when the system entry comes first, the mark goes to the first
  // resolver it yielded.
  if (!args.Upstream.empty()) args.Upstream.front().Trusted = true;
  args.CA = opt.CA;
  return args;
}

Result<std::shared_ptr<plugin::cache_step::cachePlugin>> initCache(const Opt& opt,
                                                                   std::span<const boost::asio::any_io_executor> exs,
                                                                   cache::BackendPtr backend) {
  // Limits to the 32-bit range instead of wrapping: 5000000000 becomes 2147483647, where a plain
  // cast would give 705032704.
  auto clampInt = [](std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
  plugin::cache_step::Args args;
  args.Size = clampInt(opt.CacheSize);
  args.Redis = opt.RedisCache;
  args.RedisLocalCache = clampInt(opt.RedisLocalCache);
  args.LazyCacheTTL = clampInt(opt.LazyCacheTTL);
  args.LazyCacheReplyTTL = clampInt(opt.LazyCacheReplyTTL);
  args.CacheEverything = true;
  std::shared_ptr<const util::CertPool> roots;
  // The CA file is read only when Redis is configured and no backend was handed in to reuse.
  if (!backend && !opt.RedisCache.empty() && !opt.CA.empty()) {
    auto pool = util::LoadCertPool(opt.CA);
    if (!pool) return base::Fail(pool.error());
    roots = std::make_shared<const util::CertPool>(std::move(*pool));
  }
  return plugin::cache_step::newCachePlugin(exs, core::NewBP("cache", "cache"), std::move(args), std::move(roots),
                                            std::move(backend));
}

// state may be null, in which case no backend is taken over or handed on. On an error state keeps
// what it had.
Result<core::NodePtr> initEntry(const Opt& opt, std::span<const boost::asio::any_io_executor> exs, ChainState* state) {
  seq::DescList steps;
  cache::BackendPtr cacheBackend;

  // Hosts and blacklist sit ahead of the cache, so a stored answer cannot pre-empt them.
  if (!opt.Hosts.empty()) {
    plugin::hosts::Args hostsArgs;
    hostsArgs.Hosts = addFilePrefix(opt.Hosts);
    auto h = plugin::hosts::newHostsContainer(core::NewBP("hosts", "hosts"), hostsArgs);
    if (!h) return base::Fail(base::Wrapf(h.error(), "failed to init hosts, "));
    steps.emplace_back(core::ExecutablePtr(*h));
  }
  if (!opt.BlacklistDomain.empty()) {
    auto m = loadDomainMatcher(opt.BlacklistDomain);
    if (!m) return base::Fail(base::Wrapf(m.error(), "failed to init blacklist, "));
    log::L().Infof("black domain files loaded, total length: {}", (*m)->Len());
    steps.emplace_back(core::ExecutablePtr(std::make_shared<blackList>(matcher::msg_matcher::NewQNameMatcher(*m))));
  }
  if (opt.CacheSize > 0 || !opt.RedisCache.empty()) {
    auto c = initCache(opt, exs, state ? state->cacheBackend : nullptr);
    if (!c) return base::Fail(base::Wrapf(c.error(), "failed to init cache, "));
    // Held in a local for now, because a later step can still fail and state must not change then.
    cacheBackend = (*c)->Backend();
    steps.emplace_back(core::ExecutablePtr(*c));
  }

  if (!opt.Upstream.empty()) {
    auto args = initFastForwardArgs(opt.Upstream, opt);
    if (!args) return base::Fail(base::Wrapf(args.error(), "failed to parse upstream, "));
    auto fwd = ff::newFastForward(exs, core::NewBP("upstream", "fast_forward"), *args);
    if (!fwd) return base::Fail(base::Wrapf(fwd.error(), "failed to init upstream, "));
    steps.emplace_back(core::ExecutablePtr(*fwd));
  } else {
    if (auto err = initDiversion(opt, exs, steps)) return base::Fail(err);
  }

  plugin::ttl::Args ttlArgs;
  ttlArgs.MaximumTTL = opt.MaxTTL;
  ttlArgs.MinimalTTL = opt.MinTTL;
  steps.emplace_back(core::ExecutablePtr(plugin::ttl::newTTL(core::NewBP("ttl", "ttl"), ttlArgs)));

  auto first = seq::ParseExecutableNode(seq::Desc(std::move(steps)), log::L());
  if (!first) return base::Fail(base::Wrapf(first.error(), "inner err, failed to init entry, "));

  // Start-up garbage (decoded geo data, rule files, YAML trees) is gone now; give the memory back.
  matcher::load_cache::GetCache().Purge();
  // Has to come after the purge, as malloc_trim can only return memory that is already freed.
  malloc_trim(0);
  // With no cache configured this stores null, which lets go of a backend kept from an earlier
  // build.
  if (state) state->cacheBackend = std::move(cacheBackend);
  return *first;
}

}  // namespace tarnwick::app
