/*
 * Wraps an nghttp3 client connection and turns its callbacks into finished streamReq objects.
 * Submit files a request in reqs_ under its stream id, ReadStream pushes server bytes into
 * nghttp3, and the static callbacks, which run inside that call, find the request by id and fill
 * in its response. A request ends through finish, which takes effect once, so later events on the
 * same stream are harmless. BindStreams has to succeed before the first Submit. There is no lock
 * here, so calls must not overlap.
 */
#include "upstream/http/h3_session.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarnwick::upstream::http::h3 {

namespace {

// The view borrows the buffer's bytes, so it lasts only as long as nghttp3's reference; onHeader
// copies what it keeps into strings.
std::string_view view(const nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// With no flags set, nghttp3 copies name and value when the request is submitted, so the strings
// need to live only until that call returns. The casts only satisfy the struct's pointer type.
nghttp3_nv makeNV(std::string_view name, std::string_view value) {
  nghttp3_nv nv{};
  nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
  nv.namelen = name.size();
  nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
  nv.valuelen = value.size();
  nv.flags = NGHTTP3_NV_FLAG_NONE;
  return nv;
}

}  // namespace

base::Result<std::unique_ptr<h3Session>> h3Session::New() {
  std::unique_ptr<h3Session> s(new h3Session());
  nghttp3_callbacks cb{};
  cb.recv_data = onRecvData;
  cb.deferred_consume = onDeferredConsume;
  cb.recv_header = onHeader;
  cb.end_headers = onEndHeaders;
  cb.end_stream = onEndStream;
  cb.reset_stream = onResetStream;
  cb.stream_close = onStreamClose;
  cb.shutdown = onShutdown;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = 64 * 1024;
  // The raw session pointer becomes the callbacks' user data, so the object must stay at one
  // address. That is why New returns it on the heap and copying is deleted.
  if (int rv = nghttp3_conn_client_new(&s->conn_, &cb, &settings, nullptr, s.get()); rv != 0) {
    return base::Fail(base::Errorf("http3: {}", nghttp3_strerror(rv)));
  }
  return s;
}

h3Session::~h3Session() {
  if (conn_) nghttp3_conn_del(conn_);
}

base::Error h3Session::BindStreams(int64_t ctrl, int64_t qenc, int64_t qdec) {
  if (int rv = nghttp3_conn_bind_control_stream(conn_, ctrl); rv != 0) {
    return base::Errorf("http3: bind control stream: {}", nghttp3_strerror(rv));
  }
  if (int rv = nghttp3_conn_bind_qpack_streams(conn_, qenc, qdec); rv != 0) {
    return base::Errorf("http3: bind qpack streams: {}", nghttp3_strerror(rv));
  }
  return {};
}

base::Error h3Session::Submit(int64_t id, std::span<const std::pair<std::string, std::string>> headers,
                              streamReqPtr r) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [k, v] : headers) nva.push_back(makeNV(k, v));
  // The first null means no body, so the stream ends after the headers. The second is the
  // per-stream user data, unused because callbacks look requests up by id.
  if (int rv = nghttp3_conn_submit_request(conn_, id, nva.data(), nva.size(), nullptr, nullptr); rv != 0) {
    return base::Errorf("http3: submit request: {}", nghttp3_strerror(rv));
  }
  // Registered only after nghttp3 has accepted the request. On failure r is never finished, so the
  // caller must act on the returned error and not wait for the signal.
  reqs_[id] = std::move(r);
  return {};
}

base::Result<std::size_t> h3Session::ReadStream(int64_t id, std::span<const std::uint8_t> data, bool fin) {
  credit_ = 0;
  auto n = nghttp3_conn_read_stream(conn_, id, data.data(), data.size(), fin ? 1 : 0);
  if (n < 0) {
    appErr_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
    return base::Fail(base::Errorf("http3: stream {}: {}", id, nghttp3_strerror(static_cast<int>(n))));
  }
  // nghttp3's count leaves out DATA payload, which onRecvData adds to credit_. With 1000 bytes of
  // which 990 are payload, n is 10 and credit_ is 990, giving 1000. Leaving either part out would
  // slowly close the flow-control window.
  return static_cast<std::size_t>(n) + credit_;
}

std::vector<int64_t> h3Session::TakeAborts() {
  std::vector<int64_t> out;
  // Swapping empties the member, so an id is handed out once per entry.
  out.swap(aborts_);
  return out;
}

streamReq* h3Session::find(int64_t id) {
  auto it = reqs_.find(id);
  return it == reqs_.end() ? nullptr : it->second.get();
}

void h3Session::StreamClosed(int64_t id, uint64_t appErrorCode) {
  // This call can run onStreamClose, which finishes and erases the request. The lookup must
  // therefore come after it, and catches a request that is still registered, such as when nghttp3
  // does not know the stream.
  nghttp3_conn_close_stream(conn_, id, appErrorCode);
  // A request whose stream closed without a complete response failed.
  if (auto it = reqs_.find(id); it != reqs_.end()) {
    it->second->finish(
        base::Errorf("http3: stream {} closed before the response was complete (code {:#x})", id, appErrorCode));
    reqs_.erase(it);
  }
}

void h3Session::StreamReset(int64_t id) { nghttp3_conn_shutdown_stream_read(conn_, id); }

void h3Session::AckedData(int64_t id, uint64_t n) { nghttp3_conn_add_ack_offset(conn_, id, n); }

void h3Session::Unblock(int64_t id) { nghttp3_conn_unblock_stream(conn_, id); }

void h3Session::Abandon(int64_t id, base::Error err) {
  if (auto it = reqs_.find(id); it != reqs_.end()) {
    it->second->finish(std::move(err));
    reqs_.erase(it);
  }
}

void h3Session::FailAll(const base::Error& err) {
  // The map is emptied before any signal fires, so code that reacts to a signal sees no active
  // requests and cannot disturb this loop. The clear is needed because a moved-from map has no
  // guaranteed content.
  auto reqs = std::move(reqs_);
  reqs_.clear();
  for (auto& [id, r] : reqs) r->finish(err);
}

int h3Session::onRecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* self, void*) {
  auto* s = static_cast<h3Session*>(self);
  // Counted before the early return: bytes for an unknown or finished request still used up window
  // and must be given back.
  s->credit_ += len;
  auto* r = s->find(id);
  if (!r || r->done) return 0;
  auto& body = r->resp.body;
  // The inner min keeps the unsigned subtraction from wrapping. With maxBody 100, 80 bytes stored
  // and 50 arriving, room is 20, so 20 are kept and the body is marked truncated; exactly 20
  // arriving would fit without truncation.
  const std::size_t room = r->maxBody - std::min(r->maxBody, body.size());
  body.insert(body.end(), data, data + std::min(room, len));
  if (len > room) {
    // More than the caller wants: the response is complete and the rest is not read.
    r->resp.bodyTruncated = true;
    r->finish({});
    // The entry stays in reqs_, and counts in Active(), until the stream ends or closes. Only the
    // id is queued, since the reset is up to the connection.
    s->aborts_.push_back(id);
  }
  return 0;
}

int h3Session::onDeferredConsume(nghttp3_conn*, int64_t, size_t n, void* self, void*) {
  static_cast<h3Session*>(self)->credit_ += n;
  return 0;
}

int h3Session::onHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* self, void*) {
  auto* r = static_cast<h3Session*>(self)->find(id);
  if (!r || r->done) return 0;
  const auto n = view(name);
  const auto v = view(value);
  if (n == ":status") {
    int status = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
    // The whole value must parse and be three characters long: "20x" stops at the x, and "2000" is
    // too long.
    if (ec != std::errc() || p != v.data() + v.size() || v.size() != 3) {
      r->finish(base::Errorf("http3: malformed status {:?}", std::string(v)));
      static_cast<h3Session*>(self)->aborts_.push_back(id);
      return 0;
    }
    r->resp.status = status;
    return 0;
  }
  // Other pseudo-headers are dropped, so they do not show up among the response headers.
  if (!n.empty() && n.front() == ':') return 0;
  r->resp.headers.emplace_back(std::string(n), std::string(v));
  return 0;
}

int h3Session::onEndHeaders(nghttp3_conn*, int64_t id, int, void* self, void*) {
  auto* r = static_cast<h3Session*>(self)->find(id);
  if (!r || r->done) return 0;
  if (r->resp.status >= 100 && r->resp.status < 200) {
    // An informational response; the final one follows.
    r->resp.status = 0;
    r->resp.headers.clear();
  }
  return 0;
}

int h3Session::onEndStream(nghttp3_conn*, int64_t id, void* self, void*) {
  auto* s = static_cast<h3Session*>(self);
  auto it = s->reqs_.find(id);
  if (it == s->reqs_.end()) return 0;
  // This copy of the shared pointer keeps the request alive once its map entry is erased.
  auto r = it->second;
  s->reqs_.erase(it);
  if (r->resp.status == 0) {
    r->finish(base::Errorf("http3: stream {} ended without a response", id));
  } else {
    r->finish({});
  }
  return 0;
}

int h3Session::onResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*) {
  static_cast<h3Session*>(self)->Abandon(id,
                                         base::Errorf("http3: stream {} reset by the server (code {:#x})", id, code));
  return 0;
}

int h3Session::onStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*) {
  static_cast<h3Session*>(self)->Abandon(
      id, base::Errorf("http3: stream {} closed before the response was complete (code {:#x})", id, code));
  return 0;
}

int h3Session::onShutdown(nghttp3_conn*, int64_t, void* self) {
  static_cast<h3Session*>(self)->goaway_ = true;
  return 0;
}

}  // namespace tarnwick::upstream::http::h3
