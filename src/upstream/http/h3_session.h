// The HTTP/3 layer of one QUIC connection: an nghttp3 client session that turns stream data from
// the server into responses. It knows nothing of QUIC packets; the connection feeds it stream
// data and takes from it the bytes to send.
#pragma once

#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "upstream/http/http.h"

namespace tarnwick::upstream::http::h3 {

// One request in flight: what has arrived of its response, and a signal fired once it is finished
// (successfully or with err).
struct streamReq {
  std::size_t maxBody = 0;
  Response resp;
  bool done = false;
  base::Error err;
  base::Signal sig;

  void finish(base::Error e) {
    if (done) return;
    done = true;
    err = std::move(e);
    sig.Fire();
  }
};
using streamReqPtr = std::shared_ptr<streamReq>;

class h3Session {
 public:
  static base::Result<std::unique_ptr<h3Session>> New();
  ~h3Session();
  h3Session(const h3Session&) = delete;
  h3Session& operator=(const h3Session&) = delete;

  // The client's three unidirectional streams (control, QPACK encoder, QPACK decoder).
  base::Error BindStreams(int64_t ctrl, int64_t qenc, int64_t qdec);
  // Queues the request headers on bidirectional stream id; the request has no body.
  base::Error Submit(int64_t id, std::span<const std::pair<std::string, std::string>> headers, streamReqPtr r);

  // Stream data from the server. Returns the flow-control credit to hand back to QUIC: all of it,
  // since bodies are copied out at once. An error is fatal to the connection; AppErrorCode() then
  // tells the HTTP/3 error code to close it with.
  base::Result<std::size_t> ReadStream(int64_t id, std::span<const std::uint8_t> data, bool fin);
  uint64_t AppErrorCode() const { return appErr_; }

  // Streams whose response is complete before the server finished sending (body over the limit):
  // the connection resets them.
  std::vector<int64_t> TakeAborts();

  // QUIC stream events.
  void StreamClosed(int64_t id, uint64_t appErrorCode);
  void StreamReset(int64_t id);
  void AckedData(int64_t id, uint64_t n);
  void Unblock(int64_t id);
  // Ends the request on id with err, if it is still running (the caller gave up, or the stream is reset).
  void Abandon(int64_t id, base::Error err);
  // Fails every request still running.
  void FailAll(const base::Error& err);

  // The server sent GOAWAY: no new requests on this connection.
  bool GoingAway() const { return goaway_; }
  std::size_t Active() const { return reqs_.size(); }

  nghttp3_conn* Raw() { return conn_; }

 private:
  h3Session() = default;
  static int onRecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* self, void*);
  static int onDeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* self, void*);
  static int onHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                      uint8_t flags, void* self, void*);
  static int onEndHeaders(nghttp3_conn*, int64_t id, int fin, void* self, void*);
  static int onEndStream(nghttp3_conn*, int64_t id, void* self, void*);
  static int onResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*);
  static int onStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* self, void*);
  static int onShutdown(nghttp3_conn*, int64_t id, void* self);

  streamReq* find(int64_t id);

  nghttp3_conn* conn_ = nullptr;
  std::map<int64_t, streamReqPtr> reqs_;
  std::vector<int64_t> aborts_;
  std::size_t credit_ = 0;
  uint64_t appErr_ = 0;
  bool goaway_ = false;
};

}  // namespace tarnwick::upstream::http::h3
