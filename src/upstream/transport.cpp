// The transport: picks the connection mode for each exchange and holds the connection sets (the
// modes are in transport_pipeline.cpp, transport_reusable.cpp and transport_single.cpp; what they
// share in transport_impl.h); the errors connections are closed with, and the rejected answers.
#include "upstream/transport.h"

#include <atomic>
#include <mutex>

#include "upstream/transport_impl.h"
#include "util/spawn.h"

namespace tarnwick::upstream {

const base::Error& ErrEOL() { return base::Sentinel<"end of life">(); }
const base::Error& ErrTransportClosed() { return base::Sentinel<"transport has been closed">(); }
const base::Error& ErrIdleTimeout() { return base::Sentinel<"idle timeout">(); }
const base::Error& ErrDeadConnection() { return base::Sentinel<"dead connection">(); }
const base::Error& ErrMismatchedAnswer() { return base::Sentinel<"answer does not match its query">(); }

namespace {
std::atomic<std::uint64_t> rejectedAnswers{0};
}  // namespace

std::uint64_t RejectedAnswers() { return rejectedAnswers.load(std::memory_order_relaxed); }

void NoteRejectedAnswer(const log::Logger& logger, std::string_view reason, const dns::Name* qname) {
  rejectedAnswers.fetch_add(1, std::memory_order_relaxed);
  static log::RateLimit limit;
  if (std::uint64_t held; logger.Enabled(log::Level::Debug) && limit.Allow(held)) {
    logger.Debug(
        "upstream answer rejected",
        {log::String("reason", reason), qname ? log::Stringer("qname", *qname) : log::Field{}, log::Suppressed(held)});
  }
}

base::Error MismatchedAnswer(const char* reason) { return base::Wrapf(ErrMismatchedAnswer(), "{}: ", reason); }

namespace transport_detail {

Error taskFailed(const settings& t, std::string_view task, log::Field detail) {
  const std::string what = util::CurrentExceptionText();
  // The owner's logger names its plugin; without one the process's, so that the line is not lost.
  const log::Logger& logger = t.logger().Enabled(log::Level::Error) ? t.logger() : log::L();
  logger.Error("transport task failed", {t.o.Name.empty() ? log::Field{} : log::String("upstream", t.o.Name),
                                         log::String("task", task), detail, log::String("error", what)});
  return base::Errorf("{} failed: {}", task, what);
}

namespace {
asio::awaitable<Result<dns::MsgPtr>> failNow(Error e) { co_return base::Fail(std::move(e)); }
}  // namespace

// Not a coroutine itself: it hands back the chosen mode's coroutine, one frame less per query.
asio::awaitable<Result<dns::MsgPtr>> transportImpl::ExchangeContext(const CancellationPtr& ctx, const dns::Msg& q) {
  if (isClosed()) return failNow(ErrTransportClosed());
  if (t->o.IdleTimeout < 0ns) return exchangeWithoutConnReuse(ctx, q);
  if (t->o.EnablePipeline) return exchangeWithPipelineConn(ctx, q);
  return exchangeWithReusableConn(ctx, q);
}

void transportImpl::CloseIdleConnections() {
  std::lock_guard lk(m);
  std::erase_if(pipelineConns, [](const pipelineConnPtr& pc) {
    if (pc->queueLen() > 0) return false;
    pc->closeWithErr(ErrEOL());
    return true;
  });
  for (auto& rc : idledReusableConns) {
    rc->closeWithErr(ErrEOL());
    // Nothing would ever take a closed connection out of the set of all connections otherwise.
    reusableConns.erase(rc);
  }
  idledReusableConns.clear();
  wakeAllReusableWaiters();
}

void transportImpl::wakeAllReusableWaiters() {
  for (auto& w : reusableWaiters) w->Give(true);
  reusableWaiters.clear();
}

Error transportImpl::Close() {
  std::vector<pipelineConnPtr> pipelined;
  std::unordered_set<reusableConnPtr> reusable;
  {
    std::lock_guard lk(m);
    closed = true;
    pipelined.swap(pipelineConns);
    reusable.swap(reusableConns);
    idledReusableConns.clear();
    wakeAllReusableWaiters();
  }
  // Outside the lock: closing wakes the queries in flight, which may resume at once on this thread
  // and, retrying, take the lock themselves (they then find the transport closed).
  for (auto& pc : pipelined) pc->closeWithErr(ErrTransportClosed());
  for (auto& rc : reusable) rc->closeWithErr(ErrTransportClosed());
  return {};
}

}  // namespace transport_detail

std::shared_ptr<Transport> Transport::New(asio::any_io_executor ex, TransportOpts opts) {
  if (!opts.DialFunc || !opts.WriteFunc || !opts.ReadFunc) {
    log::Fatal("transport needs DialFunc, WriteFunc and ReadFunc");
  }
  using namespace transport_detail;
  auto s = std::make_shared<settings>(settings{std::move(ex), std::move(opts)});
  return std::make_shared<transportImpl>(std::move(s));
}

}  // namespace tarnwick::upstream
