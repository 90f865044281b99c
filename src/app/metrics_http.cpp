/*
 * Serves the process's counters as text over a small HTTP endpoint, for a scraper to poll.
 * StartMetricsServer checks the address, binds the socket in the caller's thread so that errors
 * come back to it, then leaves one detached thread running the io_context. On that thread
 * acceptLoop hands every accepted socket to a session, which reads requests and passes them to
 * respond. A GET of /metrics makes RenderMetrics build the whole page again from the current
 * totals, so nothing is kept between two scrapes. Connections share just the open count owned by
 * acceptLoop.
 */
#include "app/metrics_http.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/counters.h"
#include "core/metrics.h"
#include "core/metrics_text.h"
#include "log/log.h"
#include "net/dial.h"
#include "util/spawn.h"

#ifndef TARNWICK_VERSION
// Used when the build defines no version; it ends up as the version label of tarnwick_build_info.
#define TARNWICK_VERSION "unknown"
#endif

namespace tarnwick::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Bounds both the read buffer and the parser's header limit, so neither can grow with what a
// client sends.
constexpr std::size_t kMaxRequestBytes = 8192;  // a request line and headers; a body is refused
// Also the longest a kept-alive connection may sit idle, since the wait for the next request
// counts against it.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr int kMaxRequestsPerConnection = 100;
constexpr int kMaxConnections = 32;  // more are closed at once: a scraper needs one or two

using core::Label;

// What /proc/self says of this process; a file that cannot be read leaves its fields out.
struct processStats {
  // Set once every field below it has been filled in; renderProcess leaves out the four metrics
  // while it is false, rather than report zeros.
  bool haveStat = false;
  double cpuSeconds = 0, startTime = 0, virtualBytes = 0, residentBytes = 0;
  bool haveFds = false;
  double openFds = 0;
  // -1 when the limit is infinite, 0 when it cannot be read.
  double maxFds = 0;
};

// Converts the kernel's units to those of the metrics: clock ticks to seconds, pages to bytes, and
// a start time counted from boot to Unix time. The stat part and the descriptor part succeed or
// fail independently of each other.
processStats readProcess() {
  processStats p;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: the fields are counted after its end.
  const auto close = stat.rfind(')');
  // Negative means that no btime line was found; the start time cannot be worked out then, and the
  // whole stat group is left out.
  double bootTime = -1;
  {
    std::ifstream procStat("/proc/stat");
    std::string line;
    while (std::getline(procStat, line)) {
      // The prefix is 6 characters long with its space, hence the offset below; the rest of the
      // line is the boot time in Unix seconds.
      if (line.starts_with("btime ")) {
        bootTime = std::strtod(line.c_str() + 6, nullptr);
        break;
      }
    }
  }
  // The parenthesis is followed by one space, so close + 2 is where field 3 begins.
  if (close != std::string::npos && ticks > 0 && page > 0 && bootTime >= 0) {
    std::istringstream in(stat.substr(close + 2));
    // Field 3 (state) is the first after the name; utime and stime are 14 and 15, starttime 22,
    // vsize 23 and rss 24.
    std::string f[22];
    // f[0] is field 3, so field n is f[n - 3]: utime (14) is f[11] and rss (24) is f[21], the last
    // one needed. A line with fewer fields puts the stream in a failed state, and haveStat stays
    // false.
    for (auto& s : f) in >> s;
    if (in) {
      p.haveStat = true;
      p.cpuSeconds =
          (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / static_cast<double>(ticks);
      // starttime counts ticks since boot: with 100 ticks a second, a boot time of 1000 and a
      // starttime of 5000 give 1000 + 50 = 1050.
      p.startTime = bootTime + std::strtod(f[19].c_str(), nullptr) / static_cast<double>(ticks);
      p.virtualBytes = std::strtod(f[20].c_str(), nullptr);
      p.residentBytes = std::strtod(f[21].c_str(), nullptr) * static_cast<double>(page);
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and ".."; the remaining entries are named by descriptor number.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    p.haveFds = true;
    p.openFds = n - 1;  // not the one reading the folder
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      p.maxFds = lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur);
    }
  }
  return p;
}

// Writes each family's header and then all its samples before the next family begins, as the text
// format wants them grouped. All numbers come from the one set of totals passed in, so the
// families agree with each other.
void renderQueries(core::Exposition& e, const core::QueryCounters::Totals& t) {
  e.Family("tarnwick_queries_total", "Queries received, by transport.", "counter");
  e.Sample("tarnwick_queries_total", {{"transport", "udp"}}, t.queriesUDP);
  e.Sample("tarnwick_queries_total", {{"transport", "tcp"}}, t.queriesTCP);

  e.Family("tarnwick_queries_by_type_total", "Queries received, by query type (other: any type not named).", "counter");
  // Every type gets a sample, also at zero, so a series exists before its first query and a rate
  // can be computed from the start.
  for (std::size_t i = 0; i < core::kQTypes; ++i) {
    e.Sample("tarnwick_queries_by_type_total", {{"type", core::QTypeName(static_cast<core::QType>(i))}},
             t.queriesByType[i]);
  }

  e.Family("tarnwick_answers_total", "Answers sent, by response code.", "counter");
  for (std::size_t i = 0; i < core::kRcodeClasses; ++i) {
    e.Sample("tarnwick_answers_total", {{"rcode", core::RcodeClassName(static_cast<core::RcodeClass>(i))}},
             t.answersByRcode[i]);
  }

  // Local and remote are upstream answers: one series for the three.
  e.Family("tarnwick_answers_by_source_total", "Answers sent, by the step that made them.", "counter");
  using core::AnsweredBy;
  for (AnsweredBy a : {AnsweredBy::Hosts, AnsweredBy::Blacklist, AnsweredBy::Cache, AnsweredBy::LazyCache,
                       AnsweredBy::Upstream, AnsweredBy::ServFail, AnsweredBy::None}) {
    std::uint64_t n = t.answersBy[static_cast<std::size_t>(a)];
    // With 5 upstream, 3 local and 2 remote answers, the upstream sample is 10. The loop leaves
    // out Local and Remote as sources of their own, so no answer is counted twice within this
    // family.
    if (a == AnsweredBy::Upstream) {
      n += t.answersBy[static_cast<std::size_t>(AnsweredBy::Local)] +
           t.answersBy[static_cast<std::size_t>(AnsweredBy::Remote)];
    }
    e.Sample("tarnwick_answers_by_source_total", {{"source", core::AnsweredByName(a)}}, n);
  }

  // These answers are already part of the upstream sample above; adding the two families together
  // would count them twice.
  e.Family("tarnwick_split_answers_total", "Answers of the local/remote split, by the side that answered.", "counter");
  e.Sample("tarnwick_split_answers_total", {{"side", "local"}},
           t.answersBy[static_cast<std::size_t>(AnsweredBy::Local)]);
  e.Sample("tarnwick_split_answers_total", {{"side", "remote"}},
           t.answersBy[static_cast<std::size_t>(AnsweredBy::Remote)]);

  e.Family("tarnwick_unanswered_total", "Queries that got no answer (dropped, or turned away by the limiter).",
           "counter");
  e.Sample("tarnwick_unanswered_total", {}, t.noAnswer);

  e.Family("tarnwick_not_allowed_total",
           "Clients outside the allowed networks: UDP queries dropped, TCP connections closed at accept.", "counter");
  e.Sample("tarnwick_not_allowed_total", {{"transport", "udp"}}, t.notAllowedUDP);
  e.Sample("tarnwick_not_allowed_total", {{"transport", "tcp"}}, t.notAllowedTCP);

  e.Family("tarnwick_rate_limited_total",
           "Queries over their client's rate: answered truncated over UDP, refused over TCP.", "counter");
  e.Sample("tarnwick_rate_limited_total", {{"transport", "udp"}}, t.rateLimitedUDP);
  e.Sample("tarnwick_rate_limited_total", {{"transport", "tcp"}}, t.rateLimitedTCP);

  e.Family("tarnwick_concurrency_limited_total", "Queries turned away by the limit on queries served at once.",
           "counter");
  e.Sample("tarnwick_concurrency_limited_total", {}, t.limiterRejected);

  e.Family("tarnwick_tcp_connections", "Client TCP connections open now.", "gauge");
  // The gauge is the difference of two running counters. Should closed be ahead of opened in these
  // totals, say 5 against 4, the sample is 0 and not a difference below zero.
  e.Sample("tarnwick_tcp_connections", {}, t.tcpOpened >= t.tcpClosed ? t.tcpOpened - t.tcpClosed : 0);
}

void renderCache(core::Exposition& e, const core::QueryCounters::Totals& t) {
  e.Family("tarnwick_cache_hits_total", "Queries answered from a fresh cache entry.", "counter");
  e.Sample("tarnwick_cache_hits_total", {}, t.cacheHits);
  e.Family("tarnwick_cache_lazy_hits_total", "Queries answered from an expired entry in lazy mode.", "counter");
  e.Sample("tarnwick_cache_lazy_hits_total", {}, t.cacheLazyHits);
  e.Family("tarnwick_cache_misses_total", "Cache lookups that found no usable entry.", "counter");
  e.Sample("tarnwick_cache_misses_total", {}, t.cacheMisses);
  e.Family("tarnwick_cache_lazy_refreshes_total", "Refreshes of expired entries started in lazy mode.", "counter");
  e.Sample("tarnwick_cache_lazy_refreshes_total", {}, t.cacheLazyRefreshes);

  // Entries, evictions and Redis state come from the caches' own reports, read here, and not from
  // the totals in t.
  const core::CacheReport rep = core::ReadCacheReports();
  e.Family("tarnwick_cache_entries", "Entries in the memory caches.", "gauge");
  e.Sample("tarnwick_cache_entries", {}, rep.entries);
  e.Family("tarnwick_cache_evictions_total", "Memory cache entries pushed out to make room.", "counter");
  e.Sample("tarnwick_cache_evictions_total", {}, rep.evictions);
  // Without a Redis backend the family is absent, so a 0 always means a failure. One backend down
  // is enough for it: 1 of 2 up gives 0.
  if (rep.redisBackends > 0) {
    e.Family("tarnwick_redis_up", "1 while every Redis cache is in use, 0 while one is switched off after a failure.",
             "gauge");
    e.Sample("tarnwick_redis_up", {}, std::uint64_t{rep.redisUp == rep.redisBackends ? 1u : 0u});
  }
  if (!rep.redisNodes.empty()) {
    e.Family("tarnwick_redis_node_up", "1 while a Redis node is in use, 0 while it is switched off after a failure.",
             "gauge");
    for (const auto& [addr, up] : rep.redisNodes)
      e.Sample("tarnwick_redis_node_up", {{"node", addr}}, std::uint64_t{up});
  }
  e.Family("tarnwick_redis_errors_total", "Failed Redis commands (GET, SET, PING).", "counter");
  e.Sample("tarnwick_redis_errors_total", {}, t.redisErrors);
}

// Exchanges, errors by kind and latency of every series of one kind: upstreams, or Redis nodes.
void renderSeries(core::Exposition& e, const std::vector<core::UpstreamTotals>& all, core::SeriesKind kind) {
  // Picks the label and the metric names: an upstream gives tarnwick_upstream_queries_total, a
  // Redis node tarnwick_redis_node_commands_total.
  const bool upstream = kind == core::SeriesKind::Upstream;
  const std::string_view label = upstream ? "upstream" : "node";
  const std::string prefix = upstream ? "tarnwick_upstream_" : "tarnwick_redis_node_";
  // Points into all, which has to outlive this call's use of it. The list is walked once per
  // family, because the samples of a family must stand together instead of being grouped by
  // address.
  std::vector<const core::UpstreamTotals*> mine;
  for (const auto& u : all) {
    if (u.kind == kind) mine.push_back(&u);
  }
  // Returns before any header is written, so a kind that is not in use leaves no empty families on
  // the page.
  if (mine.empty()) return;
  const std::string queries = prefix + (upstream ? "queries_total" : "commands_total");
  e.Family(queries, upstream ? "Exchanges with an upstream that ended." : "Commands sent to a Redis node that ended.",
           "counter");
  for (const auto* u : mine) e.Sample(queries, {{label, u->address}}, u->totals.queries);
  const std::string errors = prefix + "errors_total";
  e.Family(errors,
           upstream ? "Failed exchanges with an upstream, by kind." : "Failed commands to a Redis node, by kind.",
           "counter");
  for (const auto* u : mine) {
    for (std::size_t i = 0; i < core::kUpstreamErrors; ++i) {
      e.Sample(errors, {{label, u->address}, {"kind", core::UpstreamErrorName(static_cast<core::UpstreamError>(i))}},
               u->totals.errors[i]);
    }
  }
  const std::string latency = prefix + "latency_seconds";
  e.Family(latency, upstream ? "Time an upstream took to answer." : "Time a Redis node took to reply.", "histogram");
  // The latency sum is kept in nanoseconds while the metric is in seconds: 2500000 becomes 0.0025.
  for (const auto* u : mine) {
    e.Histogram(latency, {{label, u->address}}, core::kLatencyBounds, u->totals.latency,
                static_cast<double>(u->totals.latencyNanos) / 1e9);
  }
}

// Sums once for both kinds, and keeps the result alive while renderSeries holds pointers into it.
void renderUpstreams(core::Exposition& e) {
  const auto all = core::SumUpstreamCounters();
  renderSeries(e, all, core::SeriesKind::Upstream);
  renderSeries(e, all, core::SeriesKind::RedisNode);
}

// These names carry no tarnwick_ prefix: they are the standard process metrics of Prometheus
// clients, which common dashboards look for.
void renderProcess(core::Exposition& e) {
  const processStats p = readProcess();
  if (p.haveStat) {
    e.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
    e.Sample("process_cpu_seconds_total", {}, p.cpuSeconds);
    e.Family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
    e.Sample("process_resident_memory_bytes", {}, p.residentBytes);
    e.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
    e.Sample("process_virtual_memory_bytes", {}, p.virtualBytes);
    e.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
    e.Sample("process_start_time_seconds", {}, p.startTime);
  }
  if (p.haveFds) {
    e.Family("process_open_fds", "Number of open file descriptors.", "gauge");
    e.Sample("process_open_fds", {}, p.openFds);
    e.Family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    e.Sample("process_max_fds", {}, p.maxFds);
  }
}

// The path is checked before the method: a POST to an unknown path gets 404, a POST to /metrics
// gets 405. HEAD counts as a wrong method too.
http::response<http::string_body> respond(const http::request<http::empty_body>& req) {
  http::response<http::string_body> res;
  // The version goes first, because how keep_alive is expressed in the headers depends on it.
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  std::string_view target(req.target().data(), req.target().size());
  // "/metrics?x=1" is served as "/metrics"; without a '?' find returns npos and the whole target
  // stays.
  target = target.substr(0, target.find('?'));
  const bool known = target == "/metrics" || target == "/health";
  if (!known) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found\n";
  } else if (req.method() != http::verb::get) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "method not allowed\n";
  } else if (target == "/health") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok\n";
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, core::kExpositionContentType);
    res.body() = RenderMetrics();
  }
  // Sets Content-Length from the body, so it must come after the last change to it.
  res.prepare_payload();
  return res;
}

// One client connection: requests one after another (keep-alive), each bounded in size and time;
// anything malformed, too large or too slow closes the connection.
asio::awaitable<void> session(tcp::socket s, int& open) {
  // Gives the connection's place back on every way out of the coroutine, an exception included.
  // The matching increment is in acceptLoop.
  struct counted {
    int& n;
    ~counted() { --n; }
  } leave{open};
  beast::tcp_stream stream(std::move(s));
  // Outlives the single request: a read may already have taken in the first bytes of the next one,
  // which the next turn then parses.
  beast::flat_buffer buf(kMaxRequestBytes);
  for (int i = 0; i < kMaxRequestsPerConnection; ++i) {
    // A parser handles one message, so each request gets a new one. With empty_body, a request
    // that carries a body ends in a read error.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestBytes);
    stream.expires_after(kRequestTimeout);
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    auto res = respond(parser.get());
    // Replaces the read's deadline; otherwise the write would have just what was left of it.
    stream.expires_after(kWriteTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  // Ends the sending side; an error is of no interest here, as the client may be gone already.
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptLoop(tcp::acceptor acc) {
  int open = 0;  // this thread only
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The acceptor was closed or cancelled; any other error is retried.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a moment rather than spin.
      static log::RateLimit limit;
      if (std::uint64_t held; limit.Allow(held)) {
        log::L().Warn("metrics: accept failed", {log::String("error", ec.message()), log::Suppressed(held)});
      }
      asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (open >= kMaxConnections) continue;  // s closes here
    // Counted before the session starts, so the next accept already sees this connection.
    ++open;
    asio::co_spawn(acc.get_executor(), session(std::move(s), open), [](std::exception_ptr e) {
      if (e) util::LogThrown(e, log::L(), "metrics connection failed");
    });
  }
}

}  // namespace

// Sums the counters once and gives the same totals to the query and cache parts, so figures on one
// page match. The build info sample is a constant 1; what it tells is in its label.
std::string RenderMetrics() {
  core::Exposition e;
  e.Family("tarnwick_build_info", "The version of this tarnwick.", "gauge");
  e.Sample("tarnwick_build_info", {{"version", TARNWICK_VERSION}}, std::uint64_t{1});
  const auto t = core::SumCounters();
  renderQueries(e, t);
  renderCache(e, t);
  renderUpstreams(e);
  renderProcess(e);
  return e.Take();
}

// Returns the port really bound, which matters for port 0, where the system picks one. Any failure
// is returned before the accept loop or the thread exists.
base::Result<unsigned short> StartMetricsServer(const std::string& addr) {
  const auto bad = [&](std::string_view why) { return base::Fail(base::Errorf("metrics address {}: {}", addr, why)); };
  auto hp = net::SplitHostPort(addr);
  if (!hp || hp->port.empty()) return bad("want host:port");
  unsigned port = 0;
  for (char c : hp->port) {
    // Testing port before each further digit keeps it from overflowing on long input: it is at
    // most 65535 here, so at most 655359 after the step. The check after the loop catches a last
    // digit that went over.
    if (c < '0' || c > '9' || port > 65535) return bad("invalid port");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return bad("invalid port");
  // An empty host, as in ":9100", listens on all addresses.
  asio::ip::address ip = asio::ip::address_v6::any();
  if (!hp->host.empty()) {
    boost::system::error_code ec;
    ip = asio::ip::make_address(hp->host, ec);
    if (ec) return bad("the host must be an IP address");
  }

  static auto* io = new asio::io_context(1);  // lives as long as the process
  tcp::acceptor acc(*io);
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  // Lets the IPv6 wildcard socket take IPv4 clients as well; it has to be set before bind. A
  // specific IPv6 address is left alone.
  if (!ec && ip.is_v6() && ip.is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return bad(ec.message());
  const unsigned short bound = acc.local_endpoint().port();

  // Reached only once the socket is listening, so a failed start does not switch the timing on.
  core::SetUpstreamTiming(true);
  // Must come before the thread starts: run returns as soon as the context has no work.
  asio::co_spawn(*io, acceptLoop(std::move(acc)), [](std::exception_ptr e) {
    if (e) util::LogThrown(e, log::L(), "metrics server failed");
  });
  std::thread([] {
    // An exception from a handler leaves run but does not stop the context, so run can be called
    // again without a restart. A normal return means no work is left, and the thread ends.
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
        log::L().Error("metrics server thread", {log::String("error", util::CurrentExceptionText())});
      }
    }
  }).detach();
  return bound;
}

}  // namespace tarnwick::app
