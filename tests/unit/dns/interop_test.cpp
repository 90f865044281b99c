// Cross-checks the codec against dnspython: what it packs we read field for field, and what we
// pack (with and without compression) it reads back as our model says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dns/msg.h"
#include "test_util.h"

namespace tarnwick::dns {
namespace {

namespace fs = std::filesystem;
using testutil::FromHex;
using testutil::MustPack;
using testutil::N;
using testutil::NameRdata;
using testutil::RawRR;
using testutil::ToHex;

// SetUp spells out the same path in its import check, so a change here must be made there too.
constexpr const char* kPython = "/usr/bin/python3";

// The helper script sits in the source tree; build directories live below it.
std::string findScript() {
  // If the link cannot be read, the path is empty, the loop does not run and the empty result
  // makes SetUp skip the test.
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty(); dir = dir.parent_path()) {
    fs::path p = dir / "tests/unit/dns/interop.py";
    if (fs::exists(p, ec)) return p.string();
    // The parent of the root is the root itself, so without this break the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return {};
}

// Runs a shell command and returns its output lines without their newlines. A failed start gives
// an empty list, which the callers' checks on the number of lines catch; a non-zero exit status is
// reported as a test failure, but the lines are still returned.
std::vector<std::string> runLines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string cur;
  char buf[4096];
  // One read returns at most 4095 characters, so a long line arrives in pieces and is gathered in
  // cur until its newline comes.
  while (std::fgets(buf, sizeof buf, p)) {
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      cur.pop_back();
      lines.push_back(std::move(cur));
      cur.clear();
    }
  }
  // Keeps a last line that does not end in a newline.
  if (!cur.empty()) lines.push_back(cur);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << cmd;
  return lines;
}

// Puts the flags back into the 16-bit word of the DNS header. A response with recursion desired
// and available gives 0x8000 + 0x0100 + 0x0080 = 0x8180, or 33152 in the description. The masks
// keep larger opcode or rcode values from spilling into neighbouring bits.
std::uint16_t flagsOf(const Header& h) {
  return static_cast<std::uint16_t>((h.response << 15) | ((h.opcode & 0xF) << 11) | (h.authoritative << 10) |
                                    (h.truncated << 9) | (h.recursion_desired << 8) | (h.recursion_available << 7) |
                                    (h.zero << 6) | (h.authenticated_data << 5) | (h.checking_disabled << 4) |
                                    (h.rcode & 0xF));
}

std::string wireHex(const Name& n) {
  auto w = n.Wire();
  return ToHex({reinterpret_cast<const std::uint8_t*>(w.data()), w.size()});
}

// The same description interop.py gives.
std::string describe(const Msg& m) {
  // The result is compared as a whole string, so separators, number formats and the order of
  // fields must stay in step with the script.
  std::string s = "H " + std::to_string(m.hdr.id) + " " + std::to_string(flagsOf(m.hdr));
  for (const auto& q : m.question) {
    s += ";Q " + wireHex(q.name) + " " + q.name.String() + " " + std::to_string(q.qtype) + " " +
         std::to_string(q.qclass);
  }
  const std::pair<const char*, const std::vector<RR>*> sections[] = {
      {"AN", &m.Answer()}, {"NS", &m.Ns()}, {"AR", &m.Extra()}};
  for (const auto& [label, sec] : sections) {
    for (const auto& rr : *sec) {
      s += std::string(";") + label + " " + wireHex(rr.name) + " " + std::to_string(rr.type) + " " +
           std::to_string(rr.klass) + " " + std::to_string(rr.ttl) + " " + ToHex(rr.rdata.span());
    }
  }
  return s;
}

class InteropTest : public ::testing::Test {
 protected:
  // Skips instead of failing where Python, dnspython or the script is lacking; after a skip here,
  // the test body does not run.
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " not found";
    if (std::system("/usr/bin/python3 -c 'import dns.message' 2>/dev/null") != 0) {
      GTEST_SKIP() << "dnspython is not installed";
    }
    script_ = findScript();
    if (script_.empty()) GTEST_SKIP() << "interop.py not found above the test binary";
  }

  // dnspython's descriptions of the given messages, in order.
  std::vector<std::string> describeByPython(const std::vector<std::vector<std::uint8_t>>& wires) {
    // The process id keeps test processes that run at the same time from sharing a file.
    fs::path in = fs::temp_directory_path() / ("dns_interop_" + std::to_string(getpid()) + ".txt");
    {
      // The enclosing block closes the stream, so the text is fully written before the script
      // reads it.
      std::ofstream f(in);
      for (const auto& w : wires) f << ToHex(w) << "\n";
    }
    auto lines = runLines(std::string(kPython) + " " + script_ + " describe < " + in.string());
    // The script is done by now, since runLines waits for it to exit.
    fs::remove(in);
    return lines;
  }

  std::string script_;
};

TEST_F(InteropTest, WeReadWhatDnspythonWritesAndItReadsWhatWeWrite) {
  auto lines = runLines(std::string(kPython) + " " + script_ + " generate");
  // Without a minimum, a script that printed nothing would let the test pass without checking a
  // single message.
  ASSERT_GE(lines.size(), 16u);
  std::vector<std::vector<std::uint8_t>> ours;
  std::vector<std::string> want;
  for (const auto& line : lines) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    auto wire = FromHex(line.substr(0, tab));
    std::string theirs = line.substr(tab + 1);
    auto m = Msg::Unpack(wire);
    ASSERT_TRUE(m) << m.error().Message() << " in " << theirs;
    EXPECT_EQ(describe(*m), theirs);
    for (bool compress : {false, true}) {
      m->compress = compress;
      ours.push_back(MustPack(*m));
      want.push_back(theirs);
    }
  }
  auto back = describeByPython(ours);
  ASSERT_EQ(back.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(back[i], want[i]) << "message " << i;
}

// The names repeat with different letter case, in owners and inside rdata. Descriptions contain
// the names' wire bytes in hex, so a change of case on the way through dnspython would show as a
// difference.
TEST_F(InteropTest, DnspythonReadsOurCompressionOfMixedCase) {
  Msg m = Msg::NewQuery(N("WWW.Example.Test"), TypeMX, 99);
  m.hdr.response = true;
  auto mx = NameRdata("mail.example.TEST");
  // MX rdata starts with a 16-bit preference, here 5, ahead of the name.
  mx.insert(mx.begin(), {0, 5});
  m.Answer().push_back(RawRR("www.Example.Test", TypeMX, 60, mx));
  m.Answer().push_back(RawRR("WWW.Example.Test", TypeCNAME, 60, NameRdata("Mail.Example.Test")));
  m.Ns().push_back(NewSOA(N("Example.Test"), 300, SOA{N("ns.Example.Test"), N("root.example.test"), 1, 2, 3, 4, 5}));
  m.Extra().push_back(NewA(N("mail.example.TEST"), 60, {192, 0, 2, 1}));
  m.Extra().push_back(NewOPT(1232, std::vector<EdnsOption>{{10, {1, 2, 3, 4, 5, 6, 7, 8}}}, true));
  m.compress = true;
  auto compressed = MustPack(m);
  m.compress = false;
  auto plain = MustPack(m);
  // Makes sure that compression really took place; otherwise both halves of the test would check
  // the same bytes.
  ASSERT_LT(compressed.size(), plain.size());
  auto back = describeByPython({compressed, plain});
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], describe(m));
  EXPECT_EQ(back[1], describe(m));
}

}  // namespace
}  // namespace tarnwick::dns
