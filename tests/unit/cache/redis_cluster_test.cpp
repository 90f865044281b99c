// The Redis Cluster client: its reply parsers, and its routing against a real three-master cluster
// of redis-server processes on loopback.
#include "cache/redis_cluster.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <random>
#include <set>

#include "cache/redis_cache.h"
#include "support/io_threads.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "unit/cache/reply_text.h"

namespace tarnwick::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Result;
using testsupport::LogCapture;

// One CLUSTER SLOTS entry: [first, last, [host, port, id, extra...], replica...]; host "nil" is a null.
std::string entry(int first, int last, std::string_view host, int port, std::string_view extra = "") {
  // Builds the host as a bulk string: "h" becomes "$1\r\nh\r\n" and an empty host "$0\r\n\r\n",
  // which is not the same as the null "$-1\r\n".
  const std::string h = host == "nil" ? "$-1\r\n" : fmt::format("${}\r\n{}\r\n", host.size(), host);
  // The master is an array of host, port and id, plus one more element if extra is given. So extra
  // must be exactly one complete encoded element, or the counts no longer fit the text.
  const int n = extra.empty() ? 3 : 4;
  return fmt::format("*3\r\n:{}\r\n:{}\r\n*{}\r\n{}:{}\r\n$2\r\nid\r\n{}", first, last, n, h, port, extra);
}

TEST(ClusterSlots, Parse) {
  // Three masters, one with a replica and Redis 7's metadata.
  const std::string three = "*3\r\n" + entry(0, 5460, "10.0.0.1", 7000) +
                            entry(5461, 10922, "10.0.0.2", 7001, "*2\r\n$8\r\nhostname\r\n$1\r\nb\r\n") +
                            "*4\r\n:10923\r\n:16383\r\n*3\r\n$8\r\n10.0.0.3\r\n:7002\r\n$2\r\nid\r\n*3\r\n$8\r\n10.0.0."
                            "4\r\n:7003\r\n$2\r\nid\r\n";
  auto r = ParseClusterSlots(ReadReply(three).get(), "asked");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::vector<SlotRange> want = {
      {0, 5460, "10.0.0.1", 7000}, {5461, 10922, "10.0.0.2", 7001}, {10923, 16383, "10.0.0.3", 7002}};
  EXPECT_EQ(*r, want);

  // A null or empty host is the node that answered; "?" cannot be reached.
  const std::string odd = "*3\r\n" + entry(0, 9, "nil", 7000) + entry(10, 19, "", 7001) + entry(20, 29, "?", 7002);
  // The second argument is the address of the node that was asked and fills in for the null and
  // the empty host. The range 20-29 with host "?" is left out without failing the rest, so a map
  // may have gaps.
  r = ParseClusterSlots(ReadReply(odd).get(), "192.0.2.9");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::vector<SlotRange> wantOdd = {{0, 9, "192.0.2.9", 7000}, {10, 19, "192.0.2.9", 7001}};
  EXPECT_EQ(*r, wantOdd);

  // A node that has not joined a cluster yet.
  r = ParseClusterSlots(ReadReply("*0\r\n").get(), "h");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());

  // Each reply breaks one rule. Slots end at 16383, so 16384 is the first one out of range, and
  // the ports 0 and 65536 lie just outside the valid 1 to 65535. An error reply from the server is
  // passed on with its own text.
  const std::pair<std::string, std::string> bad[] = {
      {"-ERR This instance has cluster support disabled\r\n", "ERR This instance has cluster support disabled"},
      {"+OK\r\n", "redis: bad CLUSTER SLOTS reply: not an array"},
      {"*1\r\n*2\r\n:0\r\n:1\r\n", "redis: bad CLUSTER SLOTS reply: an entry is not [first, last, master, ...]"},
      {"*1\r\n" + entry(10, 9, "h", 1), "redis: bad CLUSTER SLOTS reply: slots 10-9 out of range"},
      {"*1\r\n" + entry(0, 16384, "h", 1), "redis: bad CLUSTER SLOTS reply: slots 0-16384 out of range"},
      {"*1\r\n" + entry(0, 1, "h", 0), "redis: bad CLUSTER SLOTS reply: bad port"},
      {"*1\r\n" + entry(0, 1, "h", 65536), "redis: bad CLUSTER SLOTS reply: bad port"},
      {"*1\r\n*3\r\n$1\r\n0\r\n:1\r\n*2\r\n$1\r\nh\r\n:1\r\n", "redis: bad CLUSTER SLOTS reply: a slot is no number"},
      {"*1\r\n*3\r\n:0\r\n:1\r\n*2\r\n:5\r\n:1\r\n", "redis: bad CLUSTER SLOTS reply: a host is no string"},
      {"*1\r\n*3\r\n:0\r\n:1\r\n*1\r\n$1\r\nh\r\n",
       "redis: bad CLUSTER SLOTS reply: a master is not [host, port, ...]"},
  };
  for (const auto& [resp, want] : bad) {
    SCOPED_TRACE(resp);
    auto e = ParseClusterSlots(ReadReply(resp).get(), "h");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Message(), want);
  }
}

TEST(ClusterSlots, Redirects) {
  struct Case {
    std::string_view err;
    // The defaults let a row that must be refused give only its text and false.
    bool ok, ask = false;
    int slot = 0;
    std::string_view host = {};
    int port = 0;
  };
  // The port follows the last colon, so "::1:7002" is host ::1 with port 7002, and brackets around
  // the host are removed. Slot 16384, a slot that is no number, a missing port and port 0 are
  // refused. Other errors, such as WRONGTYPE, are not redirects and must give no result either.
  const Case cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true, false, 3999, "127.0.0.1", 6381},
      {"ASK 16383 10.1.2.3:7000", true, true, 16383, "10.1.2.3", 7000},
      {"MOVED 1 :7001", true, false, 1, "from", 7001},  // an unknown endpoint: the node asked
      {"MOVED 2 ::1:7002", true, false, 2, "::1", 7002},
      {"MOVED 2 [::1]:7002", true, false, 2, "::1", 7002},
      {"MOVED 16384 h:1", false},
      {"MOVED x h:1", false},
      {"MOVED 1 h", false},
      {"MOVED 1 h:0", false},
      {"ASK 1", false},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", false},
      {"CLUSTERDOWN The cluster is down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = ParseRedirect(c.err, "from");
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused text has no redirect to read, so the field checks would access an empty result.
    if (!c.ok) continue;
    EXPECT_EQ(r->ask, c.ask);
    EXPECT_EQ(r->slot, c.slot);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

// A CA and a certificate for 127.0.0.1 that it signed, good for both ends of a connection: the
// nodes of a TLS cluster present it to each other as clients too.
struct ClusterPKI {
  fs::path caPem, certPem, keyPem;
  explicit ClusterPKI(const fs::path& dir)
      : caPem(dir / "cl-ca.pem"), certPem(dir / "cl-cert.pem"), keyPem(dir / "cl-key.pem") {
    const auto p = [&](const char* n) { return (dir / n).string(); };
    const fs::path log = dir / "cl-openssl.log";
    testsupport::WriteFile(p("cl-srv.ext"),
                           "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:127.0.0.1\n");
    // With -x509 the request signs itself and becomes the CA. With -nodes the keys are written
    // without a passphrase, so neither openssl nor a server has to ask for one.
    int rc = testsupport::RunCommand({"openssl",
                                      "req",
                                      "-x509",
                                      "-newkey",
                                      "ec",
                                      "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1",
                                      "-nodes",
                                      "-days",
                                      "30",
                                      "-subj",
                                      "/CN=Cluster CA",
                                      "-keyout",
                                      p("cl-ca.key"),
                                      "-out",
                                      caPem.string(),
                                      "-addext",
                                      "basicConstraints=critical,CA:TRUE",
                                      "-addext",
                                      "keyUsage=critical,keyCertSign,cRLSign"},
                                     log);
    // The exit codes are combined with |=, so a failure of any of the three commands stays visible
    // until the single check at the end.
    rc |= testsupport::RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                   "-nodes", "-subj", "/CN=node", "-keyout", keyPem.string(), "-out", p("cl-srv.csr")},
                                  log);
    rc |= testsupport::RunCommand(
        {"openssl", "x509", "-req", "-in", p("cl-srv.csr"), "-CA", caPem.string(), "-CAkey", p("cl-ca.key"),
         "-CAcreateserial", "-days", "30", "-extfile", p("cl-srv.ext"), "-out", certPem.string()},
        log);
    if (rc != 0) throw std::runtime_error("openssl failed: " + testsupport::ReadFile(log));
  }
};

// Three masters without replicas, created with redis-cli --cluster create; with pki, on TLS only
// (clients, the cluster bus and replication), with pass, a password.
class Cluster {
 public:
  // Starts three separate nodes, joins them with redis-cli, then waits until each reports the
  // cluster as ok. When the constructor returns, ports_, busPorts_, ids_ and procs_ all use the
  // node number as their index.
  explicit Cluster(const fs::path& dir, const ClusterPKI* pki = nullptr, std::string pass = "")
      : dir_(dir), pki_(pki), pass_(std::move(pass)) {
    std::vector<std::string> create = cliPrefix();
    create.insert(create.end(), {"--cluster", "create"});
    for (int i = 0; i < 3; ++i) {
      // The port must be in the list before start(i), which reads ports_[i].
      ports_.push_back(testsupport::FreePort());
      start(i);
      create.push_back("127.0.0.1:" + std::to_string(ports_[i]));
    }
    // Answers the confirmation that redis-cli would otherwise wait for.
    create.push_back("--cluster-yes");
    if (testsupport::RunCommand(create, dir_ / "create.log") != 0) {
      throw std::runtime_error("cluster create failed: " + testsupport::ReadFile(dir_ / "create.log"));
    }
    // Each node is asked for itself, because nodes learn the cluster state from each other over
    // the bus and may not agree yet when the create command returns.
    for (int i = 0; i < 3; ++i) {
      if (!testsupport::WaitUntil(
              [&] {
                return Cli(i, {"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
              },
              20s)) {
        throw std::runtime_error("cluster never became ok");
      }
      ids_.push_back(Cli(i, {"CLUSTER", "MYID"}));
    }
  }

  // (Again) on node i's port, with its cluster configuration.
  void start(int i) {
    // Serves the first start and a restart alike: the ports are kept from the first time, and only
    // the process is new. The nodes must first be started in the order 0, 1, 2, because a missing
    // bus port is appended at the end of its list.
    const std::string p = std::to_string(ports_[i]);
    // The bus port too, or it would be the port + 10000, which may be taken or out of range. A
    // restart keeps it: the other nodes know the node by it.
    if (busPorts_.size() <= static_cast<std::size_t>(i)) busPorts_.push_back(testsupport::FreePort());
    const std::string bus = std::to_string(busPorts_[i]);
    if (procs_.size() <= static_cast<std::size_t>(i)) procs_.resize(i + 1);
    // The cluster configuration file is named after the port, so a restarted node finds its id and
    // slots again. The keys do not survive, as saving and the append-only file are both off.
    // Without full coverage the other masters go on serving when one is down, which the test that
    // stops a node depends on. The node timeout is in milliseconds, so a silent node is noticed
    // after about a second.
    std::vector<std::string> argv = {"redis-server",
                                     "--bind",
                                     "127.0.0.1",
                                     "--cluster-port",
                                     bus,
                                     "--cluster-enabled",
                                     "yes",
                                     "--cluster-config-file",
                                     (dir_ / ("nodes-" + p + ".conf")).string(),
                                     "--cluster-node-timeout",
                                     "1000",
                                     "--cluster-require-full-coverage",
                                     "no",
                                     "--appendonly",
                                     "no",
                                     "--save",
                                     "",
                                     "--dir",
                                     dir_.string()};
    // Port 0 turns the plain listener off, so clients must use TLS. Client certificates are not
    // demanded, because redis-cli is given only the CA here.
    if (pki_) {
      argv.insert(argv.end(), {"--port", "0", "--tls-port", p, "--tls-cluster", "yes", "--tls-replication", "yes",
                               "--tls-cert-file", pki_->certPem.string(), "--tls-key-file", pki_->keyPem.string(),
                               "--tls-ca-cert-file", pki_->caPem.string(), "--tls-auth-clients", "no"});
    } else {
      argv.insert(argv.end(), {"--port", p});
    }
    // The first option sets the password that clients must send, the second the one this node
    // sends when it connects to a master.
    if (!pass_.empty()) argv.insert(argv.end(), {"--requirepass", pass_, "--masterauth", pass_});
    // The new process is started before the assignment destroys the old object, so a running node
    // must be stopped first or both would want the same port.
    procs_[i] = std::make_unique<testsupport::Process>(argv, dir_ / ("redis-" + p + ".log"));
    // An open port only means that the node takes commands. It may not serve its slots yet, which
    // callers have to wait for separately.
    if (!testsupport::WaitUntil([&] { return testsupport::TCPPortOpen(ports_[i]); })) {
      throw std::runtime_error("redis-server did not start: " + procs_[i]->Log());
    }
  }
  // Leaves the ports and the configuration file in place, so that start(i) can bring back the same
  // node.
  void stop(int i) { procs_[i]->Stop(); }

  std::vector<std::string> cliPrefix() const {
    // Bounded: a cluster that never forms must not hang the test.
    std::vector<std::string> argv = {"timeout", "30", "redis-cli"};
    // These are options of redis-cli, so they come before the host and the command that callers
    // append. The warning about a password on the command line is turned off so that it cannot mix
    // with the output.
    if (pki_) argv.insert(argv.end(), {"--tls", "--cacert", pki_->caPem.string()});
    if (!pass_.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", pass_});
    return argv;
  }
  // Runs one command on node i and returns the output without its trailing line ends, so that
  // callers can compare it with "1" or "v". The exit code is not checked; after a failure the
  // caller gets whatever was printed, or an empty string.
  std::string Cli(int i, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = cliPrefix();
    argv.insert(argv.end(), {"-h", "127.0.0.1", "-p", std::to_string(ports_[i])});
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = dir_ / ("cli-" + std::to_string(i) + ".out");
    std::error_code ec;
    // Removes the answer of the previous call, which could otherwise be read again if this run
    // writes nothing. A file that does not exist is no error here.
    fs::remove(out, ec);
    testsupport::RunCommand(argv, out);
    std::string s = testsupport::ReadFile(out);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string addr(int i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
  // The reverse of addr. It gives -1 for an address that is no node's, including the empty one a
  // client reports for a slot it has no master for.
  int owner(const std::string& masterAddr) const {
    for (int i = 0; i < 3; ++i) {
      if (addr(i) == masterAddr) return i;
    }
    return -1;
  }
  const std::string& id(int i) const { return ids_[i]; }

 private:
  fs::path dir_;
  // Not owned, so it must outlive the cluster; null means plain connections.
  const ClusterPKI* pki_;
  std::string pass_;
  std::vector<std::uint16_t> ports_, busPorts_;
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<testsupport::Process>> procs_;
};

// All tests share one cluster, while each makes its own client and so its own slot map. A test
// that moves a slot must therefore clear its key and give the slot back, or later tests would
// start from another layout.
class RedisClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::Get();
    tmp_ = new testsupport::TempDir();
    cluster_ = new Cluster(tmp_->Path());
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete tmp_;
  }

  // A client from the seeds, once its map covers every slot.
  std::shared_ptr<RedisCluster> make(const std::string& seeds) {
    auto o = ParseRedisURL("redis+cluster://" + seeds);
    if (!o) throw std::runtime_error(o.error().Message());
    const asio::any_io_executor exs[] = {io_.Ex()};
    auto c = RedisCluster::New(exs, std::move(*o), nullptr, log::L().Named(name_));
    if (!c) throw std::runtime_error(c.error().Message());
    (*c)->Start();
    const bool mapped = testsupport::WaitUntil(
        [&] {
          // Looks at every 97th slot, 0, 97 and so on up to 16296, and at the last slot
          // separately, because the steps do not land on 16383. A master serves thousands of
          // slots, so a missing one cannot fall between the samples.
          for (std::uint16_t s = 0; s < kClusterSlots; s += 97) {
            if ((*c)->MasterOf(s).empty()) return false;
          }
          return !(*c)->MasterOf(kClusterSlots - 1).empty();
        },
        10s);
    if (!mapped) throw std::runtime_error("no slot map");
    return *c;
  }
  // The key only selects the node, while args is the complete command that is sent, so callers
  // name the key in both. The command gets one second.
  Result<Reply> run(RedisCluster& c, std::string_view key, std::initializer_list<std::string_view> args) {
    return io_.Run(c.Do(base::Cancellation::Background(), key, std::vector<std::string_view>(args), 1s));
  }
  // A fresh key whose slot a given master serves.
  std::string keyOn(RedisCluster& c, int node, std::string_view prefix) {
    // Tries numbered keys until the client's own map places one on the wanted node. With three
    // masters of about equal size this takes some three tries on average. The unique name_ in the
    // key keeps tests from meeting each other's keys.
    for (int i = 0; i < 100000; ++i) {
      std::string k = fmt::format("{}-{}-{}", prefix, name_, i);
      if (cluster_->owner(c.MasterOf(KeySlot(k))) == node) return k;
    }
    throw std::runtime_error("no key for that node");
  }
  std::vector<std::string> lines(std::initializer_list<std::string_view> parts) const {
    return LogCapture::Get().Lines(name_, parts);
  }

  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline Cluster* cluster_ = nullptr;
  const std::string name_ = LogCapture::UniqueName("cluster");
  testsupport::IOThreads io_{2};
};

TEST_F(RedisClusterTest, SlotsAgreeWithTheServer) {
  auto c = make(cluster_->addr(0));
  // The fixed seed gives the same 50 keys in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    std::string key(1 + rng() % 40, '\0');
    // About one character in four is a brace, to exercise the hash tag rule: "a{b}c" is hashed as
    // "b" alone, while the empty tag in "a{}c" leaves the whole key to be hashed. The other
    // characters may be any byte, zero included.
    for (auto& ch : key) ch = static_cast<char>(rng() % 4 == 0 ? "{}"[rng() % 2] : rng() % 256);
    auto r = run(*c, key, {"CLUSTER", "KEYSLOT", key});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The integer field means something only in an integer reply, so an error reply has to stop
    // the test here.
    ASSERT_EQ((*r)->type, REDIS_REPLY_INTEGER);
    EXPECT_EQ((*r)->integer, KeySlot(key));
  }
}

TEST_F(RedisClusterTest, FindsEveryMasterFromOneLiveSeed) {
  // The first seed listens nowhere; the second is enough.
  auto c = make("127.0.0.1:" + std::to_string(testsupport::FreePort()) + "," + cluster_->addr(1));
  for (int node = 0; node < 3; ++node) {
    const std::string k = keyOn(*c, node, "find");
    auto set = run(*c, k, {"SET", k, "v"});
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    // A successful SET gives a status reply. A redirection that was not followed would arrive as
    // an error reply instead.
    EXPECT_EQ((*set)->type, REDIS_REPLY_STATUS);
    // Straight to the owner: the node itself has it, with no redirection involved.
    EXPECT_EQ(cluster_->Cli(node, {"GET", k}), "v");
  }
}

TEST_F(RedisClusterTest, MovedPointsTheSlotAtTheNewMaster) {
  auto c = make(cluster_->addr(0));
  const std::string k = keyOn(*c, 0, "moved");
  const std::string slot = std::to_string(KeySlot(k));
  // Hand the (empty) slot to node 1 behind the client's back.
  for (int i = 0; i < 3; ++i) cluster_->Cli(i, {"CLUSTER", "SETSLOT", slot, "NODE", cluster_->id(1)});
  // The client's map still names node 0, which answers MOVED. The client must repeat the command
  // at node 1 within the same call, so the caller sees only the final status.
  auto r = run(*c, k, {"SET", k, "moved-value"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->type, REDIS_REPLY_STATUS);
  EXPECT_EQ(c->MasterOf(KeySlot(k)), cluster_->addr(1));
  EXPECT_EQ(cluster_->Cli(1, {"GET", k}), "moved-value");
  auto g = run(*c, k, {"GET", k});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(std::string((*g)->str, (*g)->len), "moved-value");
  // Back to node 0, for the other tests.
  cluster_->Cli(1, {"DEL", k});
  // The DEL has to come first, because a node refuses to assign a slot to another node while it
  // still holds keys in it.
  for (int i = 0; i < 3; ++i) cluster_->Cli(i, {"CLUSTER", "SETSLOT", slot, "NODE", cluster_->id(0)});
}

TEST_F(RedisClusterTest, AskIsFollowedOnceWithoutChangingTheMap) {
  auto c = make(cluster_->addr(0));
  const std::string k = keyOn(*c, 0, "ask");
  const std::string slot = std::to_string(KeySlot(k));
  // The slot is on its way from node 0 to node 2: keys node 0 no longer has are asked of node 2.
  cluster_->Cli(2, {"CLUSTER", "SETSLOT", slot, "IMPORTING", cluster_->id(0)});
  // The receiving node is prepared first. If node 0 began sending clients over with ASK before
  // node 2 was importing, node 2 would send them back with MOVED.
  cluster_->Cli(0, {"CLUSTER", "SETSLOT", slot, "MIGRATING", cluster_->id(2)});

  // Node 0 does not have the key and answers ASK, so the missing value comes from node 2. Node 2
  // accepts the command only right after ASKING, since it does not own the slot yet.
  auto miss = run(*c, k, {"GET", k});
  ASSERT_TRUE(miss.has_value()) << miss.error().Message();
  EXPECT_EQ((*miss)->type, REDIS_REPLY_NIL);
  auto set = run(*c, k, {"SET", k, "asked"});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ((*set)->type, REDIS_REPLY_STATUS) << std::string((*set)->str, (*set)->len);
  // The counts show where the SET went: the key is on node 2 although node 0 still owns the slot.
  EXPECT_EQ(cluster_->Cli(2, {"CLUSTER", "COUNTKEYSINSLOT", slot}), "1");
  EXPECT_EQ(cluster_->Cli(0, {"CLUSTER", "COUNTKEYSINSLOT", slot}), "0");
  auto hit = run(*c, k, {"GET", k});
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(std::string((*hit)->str, (*hit)->len), "asked");
  // ASK holds for one command only, so the map must keep node 0, and the next command for this
  // slot asks there first again.
  EXPECT_EQ(c->MasterOf(KeySlot(k)), cluster_->addr(0));

  // Finish the move; the old owner now answers MOVED and the client follows.
  for (int i = 0; i < 3; ++i) cluster_->Cli(i, {"CLUSTER", "SETSLOT", slot, "NODE", cluster_->id(2)});
  // The map still points to node 0, so this GET meets MOVED, which does change the map, as the
  // check on MasterOf shows.
  auto after = run(*c, k, {"GET", k});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::string((*after)->str, (*after)->len), "asked");
  EXPECT_EQ(c->MasterOf(KeySlot(k)), cluster_->addr(2));
  cluster_->Cli(2, {"DEL", k});
  for (int i = 0; i < 3; ++i) cluster_->Cli(i, {"CLUSTER", "SETSLOT", slot, "NODE", cluster_->id(0)});
}

// Last: it stops a node, and the cluster takes a moment to be whole again.
TEST_F(RedisClusterTest, FailedNodeIsSwitchedOffAloneAndBackWhenItAnswers) {
  // The client and both keys are made while all nodes are up, because make waits for a complete
  // map and keyOn needs node 2 in it.
  auto c = make(cluster_->addr(0));
  const std::string onTwo = keyOn(*c, 2, "down");
  const std::string onZero = keyOn(*c, 0, "up");
  cluster_->stop(2);

  auto first = run(*c, onTwo, {"GET", onTwo});
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error(), ErrNodeDown());  // the failure itself, said once
  EXPECT_TRUE(c->NodeDown(cluster_->addr(2)));
  // The node is now switched off, so the command is refused with ErrNodeDown instead of a second
  // connection failure, and the count below shows that nothing more is logged.
  auto later = run(*c, onTwo, {"GET", onTwo});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ErrNodeDown());
  EXPECT_EQ(lines({"redis node temporarily disabled", cluster_->addr(2)}).size(), 1u);
  // The other masters serve as before.
  auto other = run(*c, onZero, {"SET", onZero, "x"});
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_EQ((*other)->type, REDIS_REPLY_STATUS);

  // Back with its configuration: the probe's PING switches it on again.
  cluster_->start(2);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !c->NodeDown(cluster_->addr(2)); }, 10s));
  // Just back, it may say CLUSTERDOWN for a moment.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        // The stopped node kept no data, so a SET is used, which succeeds without the old key. An
        // error reply still counts as a value in r, which is why the reply type is checked too.
        auto r = run(*c, onTwo, {"SET", onTwo, "y"});
        return r.has_value() && (*r)->type == REDIS_REPLY_STATUS;
      },
      10s));
  EXPECT_EQ(lines({"redis node back", cluster_->addr(2)}).size(), 1u);
}

// The backend over a cluster that wants TLS and a password, as it does over one server.
TEST(RedisClusterSecure, TLSAndPassword) {
  LogCapture::Get();
  testsupport::TempDir tmp;
  ClusterPKI pki(tmp.Path());
  // The cluster keeps a pointer to pki, which must be declared before it to be destroyed after it.
  // The directory that both use comes before them for the same reason.
  Cluster cluster(tmp.Path(), &pki, "cl-s3cret");
  testsupport::IOThreads io{2};
  const std::string name = LogCapture::UniqueName("secure");
  const asio::any_io_executor exs[] = {io.Ex()};
  const std::string files[] = {pki.caPem.string()};
  auto roots = util::LoadCertPool(files);
  ASSERT_TRUE(roots.has_value());
  auto rootsPtr = std::make_shared<const util::CertPool>(std::move(*roots));
  const std::string url = "rediss+cluster://:cl-s3cret@" + cluster.addr(0);

  auto c = NewRedisCache(exs, url, 0ms, log::L().Named(name), rootsPtr);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto& cache = **c;
  // The owners collected below are read from the client's map. Before it arrives MasterOf is
  // empty, and owner would put -1 into the set.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !cache.cluster()->MasterOf(0).empty(); }, 10s));
  // Keys on every master, each read back through the backend.
  std::set<int> owners;
  const auto now = SysClock::now();
  for (int i = 0; i < 12; ++i) {
    const std::string k = "secure-" + std::to_string(i);
    owners.insert(cluster.owner(cache.cluster()->MasterOf(KeySlot(k))));
    const std::string v = "value-" + std::to_string(i);
    cache.Store(k, std::vector<std::uint8_t>(v.begin(), v.end()), now, now + 60s);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          auto got = io.Run(cache.Get(base::Cancellation::Background(), k));
          return got.v && std::string(got.v->begin(), got.v->end()) == v;
        },
        5s))
        << k;
  }
  // The key names are fixed, so their slots are the same in every run. The set must hold all three
  // nodes, or the loop has not tested every master, and a slot without a known master would add
  // -1.
  EXPECT_EQ(owners, (std::set<int>{0, 1, 2}));
  EXPECT_TRUE(LogCapture::Get().Lines(name, {"warn"}).empty());
  cache.Close();

  // A wrong password: no map, every lookup a miss, and the warning says why.
  auto bad =
      NewRedisCache(exs, "rediss+cluster://:wrong@" + cluster.addr(1), 0ms, log::L().Named(name + "-bad"), rootsPtr);
  // A wrong password does not stop the backend from being created; it shows only when a node
  // refuses it.
  ASSERT_TRUE(bad.has_value());
  // The key was stored above and read back, so this miss comes from the refused password and not
  // from an absent entry.
  EXPECT_FALSE(io.Run((*bad)->Get(base::Cancellation::Background(), "secure-0")).v);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        // The warning is written in the background and may come after the lookup has returned, so
        // the log is polled.
        return !LogCapture::Get().Lines(name + "-bad", {"redis cluster unreachable", "WRONGPASS"}).empty();
      },
      5s));
  // The search depends on case: the server's WRONGPASS, which must be in the log, does not match
  // "wrong".
  EXPECT_TRUE(LogCapture::Get().Lines(name + "-bad", {"wrong"}).empty());  // the password itself is never said
  (*bad)->Close();
}

}  // namespace
}  // namespace tarnwick::cache
