/*
 * Builds the forward step from its settings and runs it. newFastForward turns each configured
 * entry into a bundle member, either an EDNS0-only UDP one or a wrapped factory upstream; Exec
 * asks the bundle, stores the outcome in the query's Context and goes on with the chain. An
 * exchange is counted by the member itself or, for a sole factory upstream, by Exec, and never by
 * both. timeLoneUpstream settles which, so it has to run after the bundle is built and before the
 * first query.
 */
#include "plugin/fast_forward.h"

#include <chrono>

#include "net/tls_conn.h"
#include "plugin/udpme.h"
#include "upstream/upstream_factory.h"
#include "util/util.h"

namespace tarnwick::plugin {

namespace {

// Cut off before the address reaches newUDPME, which puts it back only to name the counter series.
constexpr std::string_view kUDPMEPrefix = "udpme://";
constexpr std::size_t kSessionCacheSize = 64;

}  // namespace

// Maps setting names to members for the decoder. The table is a function-local static: built once
// on first use, and valid behind the returned reference from then on.
const core::FieldTable<UpstreamConfig>& UpstreamConfig::Fields() {
  static const core::FieldTable<UpstreamConfig> t{
      {"addr", &UpstreamConfig::Addr},
      {"dial_addr", &UpstreamConfig::DialAddr},
      {"trusted", &UpstreamConfig::Trusted},
      {"socks5", &UpstreamConfig::Socks5},
      {"so_mark", &UpstreamConfig::SoMark},
      {"idle_timeout", &UpstreamConfig::IdleTimeout},
      {"max_conns", &UpstreamConfig::MaxConns},
      {"enable_pipeline", &UpstreamConfig::EnablePipeline},
      {"enable_http3", &UpstreamConfig::EnableHTTP3},
      {"insecure_skip_verify", &UpstreamConfig::InsecureSkipVerify},
  };
  return t;
}

const core::FieldTable<Args>& Args::Fields() {
  static const core::FieldTable<Args> t{
      {"upstream", &Args::Upstream},
      {"timeout", &Args::Timeout},
      {"ca", &Args::CA},
  };
  return t;
}

// The first test that hits wins, so the order decides mixed texts: "tls: connection reset" is TLS
// although "connection" and "reset" are there too, and "http2: closed" is HTTP. The search is
// case-sensitive.
std::optional<core::UpstreamError> ClassifyUpstreamError(const base::Error& err) {
  using core::UpstreamError;
  if (err.Is(base::ErrCanceled())) return std::nullopt;
  const std::error_code code = err.Code();
  // Comparing with std::errc also catches platform codes that map to the same condition.
  if (err.Is(base::ErrDeadlineExceeded()) || code == std::errc::timed_out) return UpstreamError::Timeout;
  // The layers below say what failed in their text ("tls: ...", "http2: ...", "...: timeout").
  const std::string& m = err.Message();
  const auto has = [&m](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("timeout") || has("timed out")) return UpstreamError::Timeout;
  if (has("tls:") || has("ssl") || has("certificate")) return UpstreamError::TLS;
  if (has("http")) return UpstreamError::HTTP;
  // A set error code is enough here, whatever the text says; without one the words have to decide.
  if (code || has("connection") || has("refused") || has("reset") || has("closed") || has("dial") || has("socks5") ||
      has("quic:") || has("EOF") || has("end of file")) {
    return UpstreamError::Connection;
  }
  return UpstreamError::Other;
}

void upstreamWrapper::Count(const base::Result<dns::MsgPtr>& r, std::chrono::steady_clock::time_point start) const {
  CountUpstreamExchange(series_, r, start);
}

void CountUpstreamExchange(std::uint32_t series, const base::Result<dns::MsgPtr>& r,
                           std::chrono::steady_clock::time_point start) {
  core::UpstreamCounters& c = core::ThreadUpstreamCounters(series);
  // Added whatever the outcome: a cancelled exchange raises this count and enters neither branch
  // below.
  c.queries.Add();
  if (r) {
    c.Answered(std::chrono::steady_clock::now() - start);
  } else if (const auto kind = ClassifyUpstreamError(r.error())) {
    c.Failed(*kind);
  }
}

// A coroutine apart from Exchange, which can thus hand the upstream's awaitable straight on when
// nothing is timed. ctx and q are references, so the caller keeps both alive until the wait ends.
asio::awaitable<base::Result<dns::MsgPtr>> upstreamWrapper::timedExchange(const base::CancellationPtr& ctx,
                                                                          const dns::Msg& q) {
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await u_->ExchangeContext(ctx, q);
  // Counted after the wait, on the thread that resumed: each block has one writer.
  Count(r, start);
  co_return r;
}

// With several members each wrapper has to time itself, as Exec sees just one combined result.
void fastForward::timeLoneUpstream() {
  const auto& us = upstreamBundle_->Upstreams();
  if (us.size() != 1) return;
  // Null for a udpme member, which counts its own exchanges; Exec then counts nothing. The pointer
  // does not own the member, the bundle keeps it alive.
  lone_ = dynamic_cast<upstreamWrapper*>(us.front().get());
  if (lone_) lone_->TimedByStep();
}

base::Result<std::shared_ptr<fastForward>> newFastForward(asio::any_io_executor ex, core::BP bp, const Args& args) {
  const asio::any_io_executor one[] = {std::move(ex)};
  return newFastForward(one, std::move(bp), args);
}

base::Result<std::shared_ptr<fastForward>> newFastForward(std::span<const asio::any_io_executor> exs, core::BP bp,
                                                          const Args& args) {
  // A missing executor is a mistake in the calling program and goes to Fatal; an empty upstream
  // list is a mistake in the settings and is returned.
  if (exs.empty()) log::Fatal("fast_forward: no executor");
  if (args.Upstream.empty()) return base::Fail(base::Error::New("no upstream is configured"));

  // Shared by the factory upstreams below. Without a ca setting it stays null, which leaves the
  // system roots in use.
  std::shared_ptr<const util::CertPool> roots;
  if (!args.CA.empty()) {
    auto r = util::LoadCertPool(args.CA);
    if (!r) return base::Fail(base::Wrapf(r.error(), "failed to load ca: "));
    roots = std::make_shared<const util::CertPool>(std::move(*r));
  }

  // Made before the loop because the upstreams take its logger and are collected in its
  // trackedUpstream_.
  auto ff = std::make_shared<fastForward>(std::move(bp), args);
  std::vector<upstream::bundled::MemberPtr> list;
  for (std::size_t i = 0; i < args.Upstream.size(); ++i) {
    const auto& c = args.Upstream[i];
    // With three entries of which the last alone sets trusted, the flags come out as true, false,
    // true.
    const bool trusted = i == 0 || c.Trusted;
    if (c.Addr.empty()) return base::Fail(base::Error::New("missing server addr"));

    if (c.Addr.starts_with(kUDPMEPrefix)) {
      list.push_back(newUDPME(std::string_view(c.Addr).substr(kUDPMEPrefix.size()), trusted));
      continue;
    }

    net::TLSConfig tls;
    tls.InsecureSkipVerify = c.InsecureSkipVerify;
    tls.RootCAs = roots;
    // A cache of its own for each entry, so upstreams do not share TLS sessions.
    tls.ClientSessionCache = std::make_shared<net::ClientSessionCache>(kSessionCacheSize);

    upstream::Opt opt;
    opt.DialAddr = c.DialAddr;
    opt.Socks5 = c.Socks5;
    opt.SoMark = c.SoMark;
    opt.IdleTimeout = std::chrono::seconds(c.IdleTimeout);
    opt.MaxConns = c.MaxConns;
    opt.EnablePipeline = c.EnablePipeline;
    opt.EnableHTTP3 = c.EnableHTTP3;
    opt.TLSConfig = std::move(tls);
    opt.Logger = ff->L();

    // One connection pool per upstream for every serving thread (UDP sockets stay per thread);
    // the pools of the upstreams live on different threads, so their TLS work is spread.
    auto made = upstream::NewSharedUpstream(exs, i, c.Addr, opt);
    if (!made) return base::Fail(base::Wrapf(made.error(), "failed to init upstream: "));
    upstream::UpstreamPtr u = std::move(*made);
    // The wrapper takes a copy of the pointer before the next line moves it away; swapped, the
    // wrapper would hold null.
    list.push_back(std::make_shared<upstreamWrapper>(c.Addr, trusted, u));
    ff->trackedUpstream_.push_back(std::move(u));
  }
  ff->upstreamBundle_ = upstream::bundled::NewBundledUpstream(std::move(list), ff->L());
  ff->timeLoneUpstream();

  if (args.Timeout != 0) {
    ff->L().Warn("the timeout argument is deprecated and will not take effect and will be removed in future release");
  }
  return ff;
}

asio::awaitable<base::Error> fastForward::Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                               const core::NodePtr& next) {
  // Decided once before the wait, so that timing switched on meanwhile cannot lead to a count
  // without a start time.
  upstreamWrapper* const timed = core::UpstreamTiming() ? lone_ : nullptr;
  std::chrono::steady_clock::time_point start;
  if (timed) start = std::chrono::steady_clock::now();
  auto r = co_await upstreamBundle_->ExchangeParallel(ctx, qctx);
  if (timed) timed->Count(r, start);
  if (!r) {
    // A failure ends the chain here: the error is returned and next is not run.
    qctx.SetResponse(nullptr, core::ContextStatus::ServerFailed);
    co_return r.error();
  }
  qctx.SetResponse(std::move(*r), core::ContextStatus::Responded, answeredBy_);
  // Usually the last step: an empty rest of the chain is skipped rather than awaited (a frame).
  if (!next) co_return base::Error{};
  co_return co_await core::ExecChainNode(ctx, qctx, next);
}

base::Error fastForward::Shutdown() {
  for (const auto& u : trackedUpstream_) u->Close();
  return {};
}

void RegisterFastForward(asio::any_io_executor ex) { RegisterFastForward(std::vector<asio::any_io_executor>{ex}); }

void RegisterFastForward(std::vector<asio::any_io_executor> exs) {
  // The first callable builds a step from decoded settings, the second makes the blank Args record
  // for them. The executors are captured by value, as steps are built after this call has
  // returned.
  core::RegInitFunc(
      kFastForwardType,
      [exs = std::move(exs)](core::BP bp, const core::PluginArgsPtr& args) -> base::Result<core::PluginPtr> {
        auto a = std::dynamic_pointer_cast<Args>(args);
        // The second callable below makes an Args, so another type here is a programming error,
        // not a bad setting.
        if (!a) log::Fatal("fast_forward: args is not an Args record");
        auto ff = newFastForward(exs, std::move(bp), *a);
        if (!ff) return base::Fail(ff.error());
        return std::static_pointer_cast<core::Plugin>(*ff);
      },
      [] { return std::make_shared<Args>(); });
}

}  // namespace tarnwick::plugin
