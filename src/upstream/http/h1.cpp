/*
 * Carries one request and its response over a TLS connection: the request is written whole, then
 * the response is read in pieces and fed to a Beast parser until it is complete, too long or
 * broken. Each call first clears the two flags that tell the owner whether the connection can be
 * used again and whether any response byte came, so they describe the latest call only. A failed
 * or truncated exchange closes the connection.
 */
#include "upstream/http/h1.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <sstream>

namespace tarnwick::upstream::http {

namespace bhttp = boost::beast::http;
using base::Error;
using base::Result;

namespace {

constexpr std::size_t kReadBuffer = 16 * 1024;  // also the largest response header we take

std::string serialize(const Target& t, const Request& req) {
  bhttp::request<bhttp::empty_body> m;
  m.method_string(req.method);
  m.target(t.path);
  m.version(11);
  m.set(bhttp::field::host, t.authority);
  // insert keeps repeated header names as separate fields, where set would replace the earlier
  // one.
  for (const auto& [n, v] : req.headers) m.insert(n, v);
  std::ostringstream os;
  os << m;
  return std::move(os).str();
}

}  // namespace

asio::awaitable<Result<Response>> H1Conn::RoundTrip(base::CancellationPtr ctx, const Target& t, const Request& req,
                                                    std::size_t maxBody) {
  reusable_ = false;
  gotBytes_ = false;
  // The only way to stop an HTTP/1.1 request is to drop its connection.
  auto conn = conn_;
  auto sub = ctx->OnDone([conn](const Error&) { conn->Close(); });
  // When ctx ends, its callback closes the connection and the pending read or write fails. The
  // caller then gets ctx's reason, not the I/O error that followed from it.
  auto fail = [&](Error e) -> Result<Response> {
    conn_->Close();
    if (ctx->Done()) return base::Fail(ctx->Err());
    return base::Fail(std::move(e));
  };

  const std::string out = serialize(t, req);
  auto w = co_await conn_->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  if (!w) co_return fail(base::Wrapf(w.error(), "http1: write: "));

  bhttp::response_parser<bhttp::vector_body<std::uint8_t>> p;
  // Lets one put go on from the header into the body; otherwise the parser would stop at the end
  // of the header.
  p.eager(true);
  p.body_limit(maxBody);
  p.header_limit(kReadBuffer);
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::size_t have = 0;
  bool truncated = false;
  while (!p.is_done()) {
    // The parser has left a full buffer unconsumed, so there is no room to read more and the loop
    // could not move on.
    if (have == buf.size()) co_return fail(Error::New("http1: response header too large"));
    auto n = co_await conn_->Read(std::span(buf).subspan(have));
    boost::system::error_code ec;
    if (!n) {
      const bool inBody = p.is_header_done();
      if (!n.error().Is(dns::ErrEOF())) {
        Error e = base::Wrapf(n.error(), "http1: read: ");
        co_return fail(inBody ? BodyError(e.Message()) : e);
      }
      p.put_eof(ec);  // a body that runs to the end of the stream
      // put_eof fails when the header or the announced body is still incomplete.
      if (ec) {
        const char* why = "http1: connection closed before the response ended";
        co_return fail(inBody ? BodyError(why) : Error::New(why));
      }
      break;
    }
    gotBytes_ = true;
    have += *n;
    const std::size_t used = p.put(asio::buffer(buf.data(), have), ec);
    if (ec == bhttp::error::body_limit) {
      truncated = true;
      break;
    }
    if (ec && ec != bhttp::error::need_more)
      co_return fail(base::Errorf("http1: malformed response: {}", ec.message()));
    // The parser may leave an unfinished piece behind. With 300 bytes held and 280 used, the last
    // 20 move to the front and the next read lands after them.
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  if (!p.is_header_done()) co_return fail(Error::New("http1: no response header"));

  auto& m = p.get();
  Response resp;
  resp.status = static_cast<int>(m.result_int());
  for (const auto& f : m) resp.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  resp.body = std::move(m.body());
  if (truncated) {
    if (resp.body.size() > maxBody) resp.body.resize(maxBody);
    resp.bodyTruncated = true;
    conn_->Close();
  } else {
    // Leftover bytes would be taken for the start of the next response, and an ended ctx has
    // closed the connection.
    reusable_ = p.is_done() && m.keep_alive() && have == 0 && !ctx->Done();
  }
  co_return resp;
}

}  // namespace tarnwick::upstream::http
