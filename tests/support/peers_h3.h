// Peers of the HTTP/3 tests: dnsdist as a plain-HTTP DoH backend with fixed answers, Caddy serving
// HTTP/3 in front of it, and a UDP socket that reads and drops everything.
#pragma once

#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/peers.h"

namespace tarnwick::testsupport {

// dnsdist answering DoH over plain HTTP on /dns-query: www.example.test A 192.0.2.1 and AAAA
// 2001:db8::1 (TTL 300), NXDOMAIN for other names.
class DnsdistDoHBackend {
 public:
  explicit DnsdistDoHBackend(const fs::path& dir) : port_(FreePort()), dnsPort_(FreePort()) {
    const fs::path d = dir / ("dnsdist-" + std::to_string(port_));
    fs::create_directories(d);
    WriteFile(d / "dnsdist.conf",
              "setSecurityPollSuffix('')\n"
              "setLocal('127.0.0.1:" +
                  std::to_string(dnsPort_) +
                  "')\n"
                  "addDOHLocal('127.0.0.1:" +
                  std::to_string(port_) +
                  "', nil, nil, '/dns-query')\n"
                  "addAction(QNameRule('www.example.test.'), SpoofAction({'192.0.2.1', '2001:db8::1'}, {ttl = 300}))\n"
                  "addAction(AllRule(), NegativeAndSOAAction(true, 'example.test.', 30, 'ns.example.test.', "
                  "'hostmaster.example.test.', 1, 3600, 600, 86400, 30))\n");
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog", "-C", (d / "dnsdist.conf").string()},
        d / "dnsdist.log");
    if (!WaitUntil([&] { return TCPPortOpen(port_); }))
      throw std::runtime_error("dnsdist did not start: " + proc_->Log());
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_, dnsPort_;
  std::unique_ptr<Process> proc_;
};

// Caddy on 127.0.0.1 with HTTP/1.1, HTTP/2 and HTTP/3, the given certificate, /dns-query proxied to
// a plain-HTTP backend, and a few fixed answers: /garbage (200, not DNS), /status503 (503, empty
// body), /big (200, 100000 bytes).
class CaddyH3 {
 public:
  CaddyH3(const fs::path& dir, const fs::path& cert, const fs::path& key, std::uint16_t backendPort,
          const std::string& bind = "127.0.0.1")
      : port_(FreePort()), dir_(dir / ("caddy-" + std::to_string(port_))), v4_(bind == "127.0.0.1") {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "home");
    std::string big(100000, 'x');
    WriteFile(dir_ / "big.bin", big);
    WriteFile(dir_ / "Caddyfile",
              "{\n\tadmin off\n\tauto_https off\n\tskip_install_trust\n\tstorage file_system " +
                  (dir_ / "data").string() +
                  "\n\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n}\n\n"
                  "https://:" +
                  std::to_string(port_) + " {\n\tbind " + bind + "\n\ttls " + cert.string() + " " + key.string() +
                  "\n\tlog {\n\t\toutput file " + (dir_ / "access.log").string() +
                  "\n\t}\n\thandle /dns-query {\n\t\treverse_proxy 127.0.0.1:" + std::to_string(backendPort) +
                  "\n\t}\n"
                  "\thandle /garbage {\n\t\theader Content-Type application/dns-message\n\t\trespond \"not a dns "
                  "message\" 200\n\t}\n"
                  "\thandle /status503 {\n\t\trespond 503\n\t}\n"
                  "\thandle /big {\n\t\troot * " +
                  dir_.string() + "\n\t\trewrite * /big.bin\n\t\tfile_server\n\t}\n" +
                  "\thandle {\n\t\trespond 404\n\t}\n}\n");
    Start();
  }
  ~CaddyH3() { Stop(); }

  void Start() {
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"env", "HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (dir_ / "home").string(), "caddy", "run", "--adapter",
                                 "caddyfile", "--config", (dir_ / "Caddyfile").string()},
        dir_ / "caddy.log");
    // The port probe speaks IPv4 only; an IPv6 listener is taken as ready from the log.
    if (!WaitUntil([&] {
          const auto log = proc_->Log();
          return v4_ ? TCPPortOpen(port_) && log.find("enabling HTTP/3 listener") != std::string::npos
                     : log.find("server running") != std::string::npos;
        })) {
      throw std::runtime_error("caddy did not start: " + proc_->Log());
    }
  }
  void Stop() {
    if (proc_) proc_->Stop();
    proc_.reset();
    // The UDP port is free again once the process is gone.
  }
  std::uint16_t Port() const { return port_; }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }
  std::string AccessLog() const { return ReadFile(dir_ / "access.log"); }

 private:
  std::uint16_t port_;
  fs::path dir_;
  bool v4_;
  std::unique_ptr<Process> proc_;
};

// A UDP socket on 127.0.0.1 that reads every datagram and answers none.
class SilentUDP {
 public:
  SilentUDP() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buf, sizeof buf, 0) >= 0) ++received;
      }
    });
  }
  ~SilentUDP() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::atomic<int> received{0};

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarnwick::testsupport
