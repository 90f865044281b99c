#include "upstream/doh.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "dns/answer_check.h"
#include "dns/wire/pack.h"
#include "pool/pool.h"
#include "upstream/http/h2.h"
#include "upstream/transport.h"
#include "util/spawn.h"

namespace tarnwick::upstream::doh {

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using boost::system::error_code;

constexpr auto kExchangeTimeout = 5s;
constexpr std::size_t kMaxBody = 65535;
constexpr std::size_t kMaxErrorBody = 1024;

struct result {
  dns::MsgPtr r;
  Error err;
};
using resultQueue = asio::experimental::concurrent_channel<void(error_code, result)>;

}  // namespace

namespace {

// Appends b in base64url without padding; the first `zeroed` bytes are taken as zero.
void appendBase64URL(std::string& out, std::span<const std::uint8_t> b, std::size_t zeroed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto at = [&](std::size_t i) -> std::uint32_t { return i < zeroed ? 0 : b[i]; };
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = b.size() - i; rest > 0) {
    const std::uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
}

}  // namespace

std::string requestURL(std::string_view endPoint, std::span<const std::uint8_t> wire) {
  std::string url;
  url.reserve(endPoint.size() + 5 + (wire.size() * 4 + 2) / 3);
  url += endPoint;
  url += endPoint.find('?') != std::string_view::npos ? "&dns=" : "?dns=";
  // The id (the first two bytes) is zero in the URL; the caller's bytes stay as they are.
  appendBase64URL(url, wire, 2);
  return url;
}

Upstream::Upstream(asio::any_io_executor ex, std::string endPoint, http::ClientPtr client,
                   std::function<void()> addOnCloser)
    : ex_(std::move(ex)),
      endPoint_(std::move(endPoint)),
      client_(std::move(client)),
      addOnCloser_(std::move(addOnCloser)) {}

asio::awaitable<Result<dns::MsgPtr>> Upstream::ExchangeContext(const base::CancellationPtr& ctx, const dns::Msg& q) {
  std::string url;
  {
    auto packed = dns::PackBuffer(q);
    if (!packed) co_return base::Fail(base::Wrapf(packed.error(), "failed to pack query msg, "));
    url = requestURL(endPoint_, packed->bytes);
  }  // the pooled buffer goes back here, on every path

  // The request runs in its own task under its own limit, and posts into a one-slot queue that
  // never blocks it, so it can finish after this caller has left.
  auto results = std::make_shared<resultQueue>(ex_, 1);
  auto reqCtx = base::Cancellation::WithTimeout(ex_, base::Cancellation::Background(), kExchangeTimeout);
  asio::co_spawn(
      ex_,
      [](std::shared_ptr<Upstream> self, base::CancellationPtr c, std::string u,
         std::shared_ptr<resultQueue> out) -> asio::awaitable<void> {
        try {
          auto r = co_await self->exchange(c, std::move(u));
          c->Cancel();
          out->try_send(error_code{}, r ? result{std::move(*r), {}} : result{nullptr, r.error()});
        } catch (...) {
          // Nothing else would see it; the caller gets it as the exchange's error at once.
          const std::string what = util::CurrentExceptionText();
          log::L().Error("doh request threw", {log::String("endpoint", self->EndPoint()), log::String("error", what)});
          c->Cancel();
          out->try_send(error_code{}, result{nullptr, Error::New(what)});
        }
      }(shared_from_this(), reqCtx, std::move(url), results),
      asio::detached);

  result got;
  {
    // The caller's end posts its reason into the same queue; whichever comes first is taken.
    auto sub = ctx->OnDone([results](const Error& e) { results->try_send(error_code{}, result{nullptr, e}); });
    auto [ec, r] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    got = std::move(r);
  }
  if (got.err) co_return base::Fail(got.err);
  if (!got.r) co_return base::Fail(base::ErrNoResponse());
  // The request went out with id 0 and the HTTP stream pairs the answer with it, so the id is not
  // compared; the rest must be the answer to this query.
  if (const char* why = dns::AnswerMismatch(q, *got.r, dns::IdCheck::Skip)) {
    NoteRejectedAnswer(log::L(), why, q);
    co_return base::Fail(MismatchedAnswer(why));
  }
  // The posted message belongs to this caller alone.
  got.r->hdr.id = q.hdr.id;
  co_return got.r;
}

asio::awaitable<Result<dns::MsgPtr>> Upstream::exchange(base::CancellationPtr ctx, std::string url) {
  if (auto t = http::ParseTarget(url); !t) {
    co_return base::Fail(base::Wrapf(t.error(), "interal err: NewRequestWithContext: "));
  }
  http::Request req;
  req.url = std::move(url);
  // No User-Agent header at all.
  req.headers.emplace_back("accept", "application/dns-message");
  auto resp = co_await client_->RoundTrip(ctx, req, kMaxBody);
  if (!resp) {
    if (resp.error().Is(http::ErrBodyRead()))
      co_return base::Fail(base::Wrapf(resp.error(), "failed to read http body: "));
    co_return base::Fail(base::Wrapf(resp.error(), "http request failed: "));
  }

  if (resp->status == 200) {
    if (resp->bodyTruncated) {
      co_return base::Fail(
          base::Wrapf(base::Errorf("body longer than {} bytes", kMaxBody), "failed to unpack http body: "));
    }
    auto m = std::make_shared<dns::Msg>();
    if (auto err = m->UnpackFrom(resp->body)) co_return base::Fail(base::Wrapf(err, "failed to unpack http body: "));
    co_return m;
  }
  const std::size_t n = std::min(resp->body.size(), kMaxErrorBody);
  const std::string_view body(reinterpret_cast<const char*>(resp->body.data()), n);
  co_return base::Fail(base::Errorf("bad http status codes {} with body [{}]", resp->status, body));
}

void Upstream::CloseIdleConnections() { client_->CloseIdleConnections(); }

base::Error Upstream::Close() {
  client_->CloseIdleConnections();
  if (addOnCloser_) addOnCloser_();
  return {};
}

}  // namespace tarnwick::upstream::doh
