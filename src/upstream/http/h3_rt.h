// The HTTP/3 client of one upstream and H3RTHelper, which replaces that whole client whenever a
// request on it fails.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "log/log.h"
#include "upstream/http/h3_quic.h"
#include "upstream/http/http.h"

namespace tarnwick::upstream::http::h3 {

// Opens a QUIC connection that may send early data. network and addr name what the request asks
// for; a dial operation may ignore them.
using DialFunc = std::function<asio::awaitable<base::Result<QuicConnPtr>>(
    base::CancellationPtr ctx, std::string network, std::string addr, const TLSSettings& tls, const QUICConfig& quic)>;

// An HTTP/3 client: one QUIC connection, dialled by the first request, carries every request.
// Once that connection has failed, every request on this client fails.
class h3Client : public std::enable_shared_from_this<h3Client> {
 public:
  h3Client(asio::strand<asio::any_io_executor> strand, DialFunc dial, TLSSettings tls, QUICConfig quic)
      : strand_(std::move(strand)), dial_(std::move(dial)), tls_(std::move(tls)), quic_(std::move(quic)) {}

  // A client dropped without Close still ends its connection, on the strand.
  ~h3Client();

  asio::awaitable<base::Result<Response>> RoundTrip(base::CancellationPtr ctx, const Request& req, std::size_t maxBody);
  // Ends the connection; later requests fail.
  void Close();

 private:
  asio::awaitable<base::Result<Response>> roundTripOnStrand(base::CancellationPtr ctx, Request req,
                                                            std::size_t maxBody);
  asio::awaitable<base::Result<QuicConnPtr>> getConn(base::CancellationPtr ctx, const std::string& authority);

  asio::strand<asio::any_io_executor> strand_;
  DialFunc dial_;
  TLSSettings tls_;
  QUICConfig quic_;
  // On the strand:
  QuicConnPtr conn_;
  base::Error dialErr_;
  bool dialing_ = false;
  bool closed_ = false;
  base::Signal dialed_;
};
using h3ClientPtr = std::shared_ptr<h3Client>;

class H3RTHelper : public Client {
 public:
  H3RTHelper(asio::strand<asio::any_io_executor> strand, log::Logger logger, TLSSettings tls, QUICConfig quic,
             DialFunc dial)
      : Logger(std::move(logger)),
        TLSConfig(std::move(tls)),
        QUICConfig(std::move(quic)),
        DialFunc(std::move(dial)),
        strand_(std::move(strand)) {}

  asio::awaitable<base::Result<Response>> RoundTrip(const base::CancellationPtr& ctx, const Request& req,
                                                    std::size_t maxBody) override;
  // HTTP/3 keeps no idle connections apart from the one in use.
  void CloseIdleConnections() override {}
  // Closes the current client, then AddOnCloser (the UDP socket).
  void Close() override;

  // Run after the client on Close.
  std::function<void()> AddOnCloser;

  const log::Logger Logger;
  const TLSSettings TLSConfig;
  const h3::QUICConfig QUICConfig;
  const h3::DialFunc DialFunc;

  // The current client, for tests.
  h3ClientPtr Current() {
    std::lock_guard lk(m);
    return rt;
  }

 private:
  h3ClientPtr getRT();
  void markAsDead(const h3ClientPtr& c);
  asio::awaitable<base::Result<Response>> roundTrip(const base::CancellationPtr& ctx, const Request& req,
                                                    std::size_t maxBody);

  asio::strand<asio::any_io_executor> strand_;
  std::mutex m;
  h3ClientPtr rt;
  bool closed_ = false;
};

}  // namespace tarnwick::upstream::http::h3
