// Real peer servers for tests, started as child processes on loopback and stopped by PID:
// knotd (plain DNS over UDP and TCP), unbound (DNS over TLS) and microsocks (SOCKS5), plus a
// throw-away test CA made with the openssl command line.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace tarnwick::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p);
  f << s;
}

// A port on 127.0.0.1 that is free for both TCP and UDP at the time of the call.
inline std::uint16_t FreePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(t);
      continue;
    }
    socklen_t len = sizeof a;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free port");
}

inline bool TCPPortOpen(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Forks a child that runs argv with stdout and stderr going to log (opened with openFlags); the
// child's pid, or -1. With dieWithParent the child is killed when the test process dies.
inline pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log, int openFlags, bool dieWithParent) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | openFlags, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a command and waits for it; the exit status, or -1.
inline int RunCommand(const std::vector<std::string>& argv, const fs::path& log = "/dev/null") {
  pid_t pid = Spawn(argv, log, O_APPEND, false);
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child process with stdout and stderr in a log file; stopped with SIGTERM (then SIGKILL) and
// waited for.
class Process {
 public:
  Process(const std::vector<std::string>& argv, fs::path log) : log_(std::move(log)) {
    // A test that crashes must not leave its peers behind.
    pid_ = Spawn(argv, log_, O_TRUNC, true);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool Running() const {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string Log() const { return ReadFile(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// The repository root: the first directory above the test binary (or the working directory) that
// holds the test fixtures. Source paths in __FILE__ are relative in this build, so they cannot tell.
inline fs::path SourceRoot() {
  std::error_code ec;
  for (fs::path start : {fs::read_symlink("/proc/self/exe", ec).parent_path(), fs::current_path(ec)}) {
    for (fs::path d = start; !d.empty(); d = d.parent_path()) {
      if (fs::exists(d / "tests/fixtures/example.test.zone")) return d;
      if (d == d.root_path()) break;
    }
  }
  throw std::runtime_error("cannot find tests/fixtures/example.test.zone above the test binary");
}

// A test CA and a server certificate it signed, for the name dns.test and the IP 127.0.0.1; plus
// a second, unrelated CA with its own certificate for the same names (a "wrong" certificate).
struct TestPKI {
  fs::path caPem, certPem, keyPem;
  fs::path otherCaPem, otherCertPem, otherKeyPem;

  explicit TestPKI(const fs::path& dir) {
    make(dir, "a", caPem, certPem, keyPem);
    make(dir, "b", otherCaPem, otherCertPem, otherKeyPem);
  }

 private:
  static void make(const fs::path& dir, const std::string& tag, fs::path& ca, fs::path& cert, fs::path& key) {
    const auto p = [&](const std::string& n) { return (dir / (tag + "-" + n)).string(); };
    const fs::path log = dir / "openssl.log";
    ca = p("ca.pem");
    cert = p("cert.pem");
    key = p("key.pem");
    WriteFile(p("srv.ext"),
              "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:dns.test,IP:127.0.0.1\n");
    int rc = RunCommand({"openssl",
                         "req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:prime256v1",
                         "-nodes",
                         "-days",
                         "3650",
                         "-subj",
                         "/CN=Test CA " + tag,
                         "-keyout",
                         p("ca.key"),
                         "-out",
                         ca.string(),
                         "-addext",
                         "basicConstraints=critical,CA:TRUE",
                         "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"},
                        log);
    rc |= RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                      "/CN=dns.test", "-keyout", key.string(), "-out", p("srv.csr")},
                     log);
    rc |= RunCommand({"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", ca.string(), "-CAkey", p("ca.key"),
                      "-CAcreateserial", "-days", "3650", "-extfile", p("srv.ext"), "-out", cert.string()},
                     log);
    if (rc != 0) throw std::runtime_error("openssl failed: " + ReadFile(log));
  }
};

// knotd serving tests/fixtures/example.test.zone on 127.0.0.1, UDP and TCP.
class Knot {
 public:
  explicit Knot(const fs::path& dir) : port_(FreePort()) {
    const fs::path d = dir / "knot";
    fs::create_directories(d);
    const fs::path zone = SourceRoot() / "tests/fixtures/example.test.zone";
    WriteFile(d / "knot.conf", "server:\n  rundir: \"" + d.string() + "\"\n  listen: 127.0.0.1@" +
                                   std::to_string(port_) +
                                   "\n  udp-workers: 1\n  tcp-workers: 1\n  background-workers: 1\n"
                                   "database:\n  storage: \"" +
                                   d.string() +
                                   "\"\n"
                                   "log:\n  - target: stderr\n    any: info\n"
                                   "zone:\n  - domain: example.test\n    storage: \"" +
                                   d.string() + "\"\n    file: \"" + zone.string() + "\"\n    journal-content: none\n" +
                                   "    zonefile-sync: -1\n");
    proc_ =
        std::make_unique<Process>(std::vector<std::string>{"knotd", "-c", (d / "knot.conf").string()}, d / "knotd.log");
    // The zone loads in the background after the sockets open; until then knotd answers SERVFAIL.
    if (!WaitUntil([&] { return TCPPortOpen(port_) && proc_->Log().find("loaded, serial") != std::string::npos; })) {
      throw std::runtime_error("knotd did not start: " + proc_->Log());
    }
  }
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::unique_ptr<Process> proc_;
};

// unbound answering www.example.test over DNS over TLS on 127.0.0.1 with the given certificate.
class UnboundDoT {
 public:
  UnboundDoT(const fs::path& dir, const fs::path& cert, const fs::path& key) : port_(FreePort()) {
    const fs::path d = dir / ("unbound-" + std::to_string(port_));
    fs::create_directories(d);
    const std::string p = std::to_string(port_);
    WriteFile(d / "unbound.conf",
              "server:\n"
              "  interface: 127.0.0.1@" +
                  p +
                  "\n"
                  "  tls-port: " +
                  p +
                  "\n"
                  "  tls-service-key: \"" +
                  key.string() +
                  "\"\n"
                  "  tls-service-pem: \"" +
                  cert.string() +
                  "\"\n"
                  "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  username: \"\"\n  chroot: \"\"\n"
                  "  pidfile: \"\"\n  directory: \"" +
                  d.string() +
                  "\"\n"
                  "  num-threads: 1\n  do-ip6: no\n  do-not-query-localhost: no\n"
                  "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
                  "  local-zone: \".\" refuse\n"
                  "  local-zone: \"example.test.\" static\n"
                  "  local-data: \"www.example.test. 300 IN A 192.0.2.1\"\n"
                  "  local-data: \"www.example.test. 300 IN AAAA 2001:db8::1\"\n"
                  "remote-control:\n  control-enable: no\n");
    proc_ = std::make_unique<Process>(std::vector<std::string>{"unbound", "-d", "-c", (d / "unbound.conf").string()},
                                      d / "unbound.log");
    if (!WaitUntil([&] { return TCPPortOpen(port_); })) {
      throw std::runtime_error("unbound did not start: " + proc_->Log());
    }
  }
  std::uint16_t Port() const { return port_; }
  std::string Log() const { return proc_->Log(); }

 private:
  std::uint16_t port_;
  std::unique_ptr<Process> proc_;
};

// microsocks on 127.0.0.1; its log has one "connected to HOST:PORT" line per CONNECT that worked.
class Microsocks {
 public:
  explicit Microsocks(const fs::path& dir) : port_(FreePort()) {
    log_ = dir / ("microsocks-" + std::to_string(port_) + ".log");
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)}, log_);
    if (!WaitUntil([&] { return TCPPortOpen(port_); })) throw std::runtime_error("microsocks did not start");
  }
  std::uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::uint16_t port_;
  fs::path log_;
  std::unique_ptr<Process> proc_;
};

}  // namespace tarnwick::testsupport
