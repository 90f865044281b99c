// A real redis-server for the Redis backend's tests: plain TCP, a unix socket and TLS on
// 127.0.0.1, each on a port of its own, optionally with a password. Stopped by PID.
#pragma once

#include <string>
#include <vector>

#include "support/peers.h"

namespace tarnwick::testsupport {

namespace fs = std::filesystem;

class RedisServer {
 public:
  // With pki set it also listens with TLS; with a requirepass, clients must log in.
  explicit RedisServer(const fs::path& dir, std::string requirepass = "", const TestPKI* pki = nullptr)
      : pass_(std::move(requirepass)), pki_(pki), port_(FreePort()) {
    dir_ = dir / ("redis-" + std::to_string(port_));
    fs::create_directories(dir_);
    sock_ = dir_ / "redis.sock";
    if (pki_) tlsPort_ = FreePort();
    Start();
  }
  ~RedisServer() { Stop(); }

  // (Again) on the same port.
  void Start() {
    std::vector<std::string> argv = {
        "redis-server",     "--bind", "127.0.0.1", "--port", std::to_string(port_), "--unixsocket", sock_.string(),
        "--unixsocketperm", "700",    "--save",    "",       "--appendonly",        "no",           "--dir",
        dir_.string()};
    if (!pass_.empty()) argv.insert(argv.end(), {"--requirepass", pass_});
    if (pki_) {
      argv.insert(argv.end(),
                  {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file", pki_->certPem.string(), "--tls-key-file",
                   pki_->keyPem.string(), "--tls-ca-cert-file", pki_->caPem.string(), "--tls-auth-clients", "no"});
    }
    proc_ = std::make_unique<Process>(argv, dir_ / "redis.log");
    const bool up =
        WaitUntil([&] { return TCPPortOpen(port_) && (!pki_ || TCPPortOpen(tlsPort_)) && fs::exists(sock_); });
    if (!up) throw std::runtime_error("redis-server did not start: " + proc_->Log());
  }
  void Stop() {
    if (proc_) proc_->Stop();
    proc_.reset();
  }

  // Runs redis-cli against the plain port; its standard output (redis-cli exits 0 even on errors,
  // so callers look at the text).
  std::string Cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    if (!pass_.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", pass_});
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = dir_ / "cli.out";
    std::error_code ec;
    fs::remove(out, ec);
    RunCommand(argv, out);
    std::string s = ReadFile(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  std::uint16_t Port() const { return port_; }
  std::uint16_t TLSPort() const { return tlsPort_; }
  const fs::path& Socket() const { return sock_; }
  std::string Log() const { return proc_ ? proc_->Log() : std::string(); }

 private:
  std::string pass_;
  const TestPKI* pki_;
  std::uint16_t port_;
  std::uint16_t tlsPort_ = 0;
  fs::path dir_, sock_;
  std::unique_ptr<Process> proc_;
};

}  // namespace tarnwick::testsupport
