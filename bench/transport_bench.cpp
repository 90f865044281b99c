// Cost of the upstream transport per query, against a local knotd serving the example.test zone.
//
// Each benchmark sends the same load (kConcurrency coroutines, each doing one exchange after the
// other, on one io thread) either straight to knotd over the wire functions, each coroutine on a
// connection of its own, or through one Transport: pipelined over connected UDP sockets, or
// pipelined over TCP, with MaxConns 2 (the default) or kConcurrency. Counters:
//   cpu_us/q  process CPU time (getrusage: all threads, user + system) per query
//   usr_us/q  the user-space part of it (the kernel part also pays for waking knotd, which depends
//             on how busy knotd is, so it moves with the load shape)
//   allocs/q  calls of operator new per query (counted by the replacement below)
//   qps       queries per second of wall time
//   errors    failed queries over the whole run (lost datagrams time out after 2 s)
// The transport's overhead is the ratio of its cpu_us/q to the matching Direct run of the same
// process run.
//
// Run it pinned, e.g. `taskset -c 2 bench/transport_bench --benchmark_repetitions=3`: knotd then runs on
// the other cores.
//
// knotd is started as a child on a free port with a config in a temporary directory and stopped
// by its PID when the process exits. The zone file is found by walking up from the executable or
// the working directory to tests/fixtures/example.test.zone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "base/cancel.h"
#include "dns/msg.h"
#include "dns/wire/conn.h"
#include "dns/wire/wire.h"
#include "upstream/transport.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using tarnwick::base::Cancellation;
using tarnwick::base::CancellationPtr;
using tarnwick::base::Error;
using tarnwick::base::Result;
namespace dns = tarnwick::dns;
namespace upstream = tarnwick::upstream;

constexpr int kConcurrency = 32;
constexpr int kBatch = 3200;  // queries per benchmark iteration
constexpr auto kQueryTimeout = 2s;

// ---- knotd ----

std::filesystem::path findZone() {
  std::vector<std::filesystem::path> starts{std::filesystem::current_path()};
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) starts.push_back(exe.parent_path());
  for (auto dir : starts) {
    for (; !dir.empty(); dir = dir.parent_path()) {
      auto z = dir / "tests/fixtures/example.test.zone";
      if (std::filesystem::exists(z)) return z;
      if (dir == dir.parent_path()) break;
    }
  }
  throw std::runtime_error("tests/fixtures/example.test.zone not found above the executable or the working directory");
}

std::uint16_t freePort() {
  asio::io_context io;
  for (;;) {
    tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    udp::socket u(io);
    u.open(udp::v4());
    boost::system::error_code ec;
    u.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
}

class Knot {
 public:
  static Knot& Get() {
    static Knot k;
    return k;
  }
  std::uint16_t Port() const { return port_; }
  udp::endpoint UDP() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }
  tcp::endpoint TCP() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }

  ~Knot() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  Knot() {
    char tmpl[] = "/tmp/transport_bench_knot_XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = freePort();
    const auto zone = findZone();
    {
      std::ofstream c(dir_ / "knot.conf");
      c << "server:\n"
        << "    rundir: " << dir_.string() << "\n"
        << "    listen: 127.0.0.1@" << port_ << "\n"
        << "    udp-workers: 1\n"
        << "    tcp-workers: 1\n"
        << "    background-workers: 1\n"
        << "database:\n"
        << "    storage: " << dir_.string() << "\n"
        << "log:\n"
        << "  - target: stderr\n"
        << "    any: warning\n"
        << "zone:\n"
        << "  - domain: example.test\n"
        << "    file: " << zone.string() << "\n"
        << "    journal-content: none\n"
        << "    zonefile-sync: -1\n";
    }
    // When the benchmark is pinned (taskset), keep knotd off its cores so that the two do not take
    // turns on one core.
    cpu_set_t mine, others;
    CPU_ZERO(&others);
    bool pinned = false;
    if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
      const int n = static_cast<int>(std::thread::hardware_concurrency());
      for (int i = 0; i < n && i < CPU_SETSIZE; ++i) {
        if (!CPU_ISSET(i, &mine)) CPU_SET(i, &others);
      }
      pinned = CPU_COUNT(&others) > 0;
    }
    const std::string conf = (dir_ / "knot.conf").string();
    const std::string log = (dir_ / "knot.log").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      if (pinned) ::sched_setaffinity(0, sizeof others, &others);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // also gone when the benchmark is killed
      ::execlp("knotd", "knotd", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    waitReady();
  }

  void waitReady() {
    asio::io_context io;
    udp::socket s(io);
    s.open(udp::v4());
    s.connect(UDP());
    s.non_blocking(true);
    auto q = dns::Msg::NewQuery(*dns::Name::FromText("www.example.test."), dns::TypeA, 1).Pack();
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < 100; ++i) {
      boost::system::error_code ec;
      s.send(asio::buffer(*q), 0, ec);
      std::this_thread::sleep_for(100ms);
      const auto n = s.receive(asio::buffer(buf), 0, ec);
      if (!ec && n > 0) return;
    }
    throw std::runtime_error("knotd did not answer within 10 s; see " + (dir_ / "knot.log").string());
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// ---- load ----

struct cpuTimes {
  double user = 0, sys = 0;
};
cpuTimes cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return {s(ru.ru_utime), s(ru.ru_stime)};
}

struct IoThread {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    th.join();
  }
};

// One client of the load: does n exchanges, one after the other.
class Client {
 public:
  virtual ~Client() = default;
  virtual asio::awaitable<void> Run(int n, std::atomic<int>& errors) = 0;
};

dns::Msg query(std::uint16_t id) {
  return dns::Msg::NewQuery(*dns::Name::FromText("www.example.test."), dns::TypeA, id);
}

// Straight to knotd over a connection of its own, with the same per-query context a request
// handler makes.
class DirectClient : public Client {
 public:
  DirectClient(dns::ConnPtr c, bool tcp) : c_(std::move(c)), tcp_(tcp) {}
  asio::awaitable<void> Run(int n, std::atomic<int>& errors) override {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      auto ctx = Cancellation::WithTimeout(ex, Cancellation::Background(), kQueryTimeout);
      q_.hdr.id = ++id_;
      c_->SetDeadline(*ctx->Deadline());
      // if/else rather than ?: around co_await: g++ 12 destroys the temporary twice otherwise.
      dns::MsgWrite w;
      if (tcp_) {
        w = co_await dns::WriteMsgToTCP(*c_, q_);
      } else {
        w = co_await dns::WriteMsgToUDP(*c_, q_);
      }
      bool ok = !w.err;
      if (ok) {
        dns::MsgRead r;
        if (tcp_) {
          r = co_await dns::ReadMsgFromTCP(*c_);
        } else {
          r = co_await dns::ReadMsgFromUDP(*c_, 4096);
        }
        ok = !r.err && r.msg->hdr.id == q_.hdr.id;
      }
      if (!ok) errors.fetch_add(1, std::memory_order_relaxed);
      ctx->Cancel();
    }
  }

 private:
  dns::ConnPtr c_;
  bool tcp_;
  dns::Msg q_ = query(0);
  std::uint16_t id_ = 0;
};

class TransportClient : public Client {
 public:
  explicit TransportClient(upstream::TransportPtr t) : t_(std::move(t)) {}
  asio::awaitable<void> Run(int n, std::atomic<int>& errors) override {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) {
      auto ctx = Cancellation::WithTimeout(ex, Cancellation::Background(), kQueryTimeout);
      auto r = co_await t_->ExchangeContext(ctx, q_);
      if (!r || (*r)->hdr.id != q_.hdr.id) errors.fetch_add(1, std::memory_order_relaxed);
      ctx->Cancel();
    }
  }

 private:
  upstream::TransportPtr t_;
  dns::Msg q_ = query(4242);
};

asio::awaitable<void> runClient(std::shared_ptr<Client> c, int n, std::atomic<int>& errors, std::atomic<int>& left,
                                std::promise<void>& done) {
  co_await c->Run(n, errors);
  if (left.fetch_sub(1) == 1) done.set_value();
}

void runBatch(IoThread& t, const std::vector<std::shared_ptr<Client>>& clients, int perClient,
              std::atomic<int>& errors) {
  std::atomic<int> left{static_cast<int>(clients.size())};
  std::promise<void> done;
  auto f = done.get_future();
  for (auto& c : clients) asio::co_spawn(t.io, runClient(c, perClient, errors, left, done), asio::detached);
  f.wait();
}

void runLoad(benchmark::State& state, IoThread& t, const std::vector<std::shared_ptr<Client>>& clients) {
  const int perClient = kBatch / static_cast<int>(clients.size());
  std::atomic<int> errors{0};
  runBatch(t, clients, perClient, errors);  // warm-up: connections, buffers
  errors = 0;
  std::int64_t queries = 0;
  const cpuTimes cpu0 = cpuSeconds();
  const auto allocs0 = gAllocs.load();
  for (auto _ : state) {
    runBatch(t, clients, perClient, errors);
    queries += static_cast<std::int64_t>(perClient) * static_cast<std::int64_t>(clients.size());
  }
  const cpuTimes cpu1 = cpuSeconds();
  const double user = cpu1.user - cpu0.user, sys = cpu1.sys - cpu0.sys;
  const auto allocs = gAllocs.load() - allocs0;
  state.SetItemsProcessed(queries);
  state.counters["cpu_us/q"] = (user + sys) * 1e6 / static_cast<double>(queries);
  state.counters["usr_us/q"] = user * 1e6 / static_cast<double>(queries);
  state.counters["allocs/q"] = static_cast<double>(allocs) / static_cast<double>(queries);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
  state.counters["errors"] = errors.load();
}

dns::ConnPtr dialUDP(asio::io_context& io) {
  udp::socket s(io);
  s.open(udp::v4());
  s.connect(Knot::Get().UDP());
  return dns::NewUDPConn(std::move(s));
}

dns::ConnPtr dialTCP(asio::io_context& io) {
  tcp::socket s(io);
  s.connect(Knot::Get().TCP());
  s.set_option(tcp::no_delay(true));
  return dns::NewTCPConn(std::move(s));
}

upstream::TransportOpts udpOpts(int maxConns) {
  // As the plain UDP upstream builds it: pipelined over connected datagram sockets, 2 of them.
  upstream::TransportOpts o;
  o.DialFunc = [](const CancellationPtr&) -> asio::awaitable<Result<dns::ConnPtr>> {
    udp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.connect(Knot::Get().UDP(), ec);
    if (ec) co_return tarnwick::base::Fail(Error::FromCode(ec));
    co_return dns::NewUDPConn(std::move(s));
  };
  o.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToUDP(c, m); };
  o.WriteRawFunc = [](dns::Conn& c, std::span<const std::uint8_t> b) { return dns::WriteRawMsgToUDP(c, b); };
  o.ReadFunc = [](dns::Conn& c) { return dns::ReadMsgFromUDP(c, 4096); };
  o.EnablePipeline = true;
  o.IdleTimeout = 60s;
  o.MaxConns = maxConns;
  return o;
}

upstream::TransportOpts tcpOpts(int maxConns) {
  upstream::TransportOpts o;
  o.DialFunc = [](const CancellationPtr&) -> asio::awaitable<Result<dns::ConnPtr>> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(Knot::Get().TCP(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tarnwick::base::Fail(Error::FromCode(ec));
    s.set_option(tcp::no_delay(true), ec);
    co_return dns::NewTCPConn(std::move(s));
  };
  o.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToTCP(c, m); };
  o.WriteRawFunc = [](dns::Conn& c, std::span<const std::uint8_t> b) { return dns::WriteRawMsgToTCP(c, b); };
  o.ReadFunc = [](dns::Conn& c) { return dns::ReadMsgFromTCP(c); };
  o.EnablePipeline = true;
  o.MaxConns = maxConns;
  return o;
}

void BM_Direct_UDP(benchmark::State& state) {
  Knot::Get();  // before any thread exists
  IoThread t;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kConcurrency; ++i) clients.push_back(std::make_shared<DirectClient>(dialUDP(t.io), false));
  runLoad(state, t, clients);
}

void BM_Transport_UDP(benchmark::State& state) {
  Knot::Get();  // before any thread exists
  IoThread t;
  auto tr = upstream::Transport::New(t.io.get_executor(), udpOpts(static_cast<int>(state.range(0))));
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kConcurrency; ++i) clients.push_back(std::make_shared<TransportClient>(tr));
  runLoad(state, t, clients);
  tr->Close();
}

void BM_Direct_TCP(benchmark::State& state) {
  Knot::Get();  // before any thread exists
  IoThread t;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kConcurrency; ++i) clients.push_back(std::make_shared<DirectClient>(dialTCP(t.io), true));
  runLoad(state, t, clients);
}

void BM_Transport_TCP(benchmark::State& state) {
  Knot::Get();  // before any thread exists
  IoThread t;
  auto tr = upstream::Transport::New(t.io.get_executor(), tcpOpts(static_cast<int>(state.range(0))));
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kConcurrency; ++i) clients.push_back(std::make_shared<TransportClient>(tr));
  runLoad(state, t, clients);
  tr->Close();
}

BENCHMARK(BM_Direct_UDP)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Arg: MaxConns. 2 is what upstreams use by default; kConcurrency gives the transport as many
// sockets as the direct clients have.
BENCHMARK(BM_Transport_UDP)->Arg(2)->Arg(kConcurrency)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Direct_TCP)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Transport_TCP)->Arg(2)->Arg(kConcurrency)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
