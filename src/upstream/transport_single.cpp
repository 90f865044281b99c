// Single-use connections: each query dials its own connection, closed when the query ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/answer_check.h"
#include "upstream/transport_impl.h"

namespace tarnwick::upstream::transport_detail {

namespace {

Clock::time_point getContextDeadline(const CancellationPtr& ctx, Clock::duration d) {
  if (auto dl = ctx->Deadline()) return *dl;
  return Clock::now() + d;
}

// The reader of a single-use exchange; ends when the read returns (closing the connection ends it).
// It may outlive the exchange, so the exchange checks what it read.
asio::awaitable<void> readOne(settingsPtr t, dns::ConnPtr conn, resultSlotPtr out) {
  try {
    auto r = co_await t->o.ReadFunc(*conn);
    out->Give(toResult(std::move(r.msg), std::move(r.err)));
  } catch (...) {
    out->Give(toResult(nullptr, taskFailed(*t, "single-use read")));
  }
}

}  // namespace

asio::awaitable<Result<dns::MsgPtr>> transportImpl::exchangeWithoutConnReuse(const CancellationPtr& ctx,
                                                                             const dns::Msg& q) {
  auto dr = co_await t->o.DialFunc(ctx);
  if (!dr) co_return base::Fail(dr.error());
  dns::ConnPtr conn = std::move(*dr);
  struct closer {
    dns::Conn& c;
    ~closer() { c.Close(); }
  } closeOnExit{*conn};

  conn->SetDeadline(getContextDeadline(ctx, kNoReuseTimeout));
  auto wr = co_await t->o.WriteFunc(*conn, q);
  if (wr.err) co_return base::Fail(wr.err);

  // Bounded by the connection's deadline and the caller's context.
  for (;;) {
    auto rq = newResultSlot();
    asio::co_spawn(t->ex, readOne(t, conn, rq), asio::detached);  // readOne catches what it throws
    auto r = co_await rq->Wait(ctx);
    if (!r) co_return r;
    const char* mismatch = dns::AnswerMismatch(q, **r);
    if (!mismatch) co_return r;
    NoteRejectedAnswer(t->logger(), mismatch, q);
    if (!t->o.DropMismatchedAnswers) co_return base::Fail(MismatchedAnswer(mismatch));
  }
}

}  // namespace tarnwick::upstream::transport_detail
