/*
 * Checks the way of the options from command line and YAML file into an Opt, and from there back
 * to text. Flags are parsed first, and DecodeConfig then lays the keys of a file over them,
 * changing nothing when the document is bad. CheckOptions and OptionWarnings judge the resulting
 * values, while EncodeConfig and WriteConfigFile produce a file that DecodeConfig can read. The
 * encoded defaults are compared with a fixture byte for byte, so a changed default, key order or
 * quoting style needs a changed fixture too.
 */
#include "app/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/peers.h"

namespace tarnwick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Returns the parser's status: 0 to go on, 1 to stop. The arguments are taken by value because the
// program name has to be put in front, where argv[0] belongs.
int parse(std::vector<std::string> args, Opt& opt) {
  args.insert(args.begin(), "tarnwick");
  std::vector<const char*> argv;
  // The pointers borrow from args, so they are taken after the insert, which may move the strings,
  // and args must stay unchanged until the parser returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), opt);
}

TEST(ParseCommandLine, FillsEveryKindOfField) {
  Opt opt;
  ASSERT_EQ(parse({"-s",
                   "127.0.0.1:53",
                   "--cache=100",
                   "-c",
                   "200",
                   "--min-ttl",
                   "4294967295",
                   "--upstream",
                   "a",
                   "stray",
                   "--upstream=b",
                   "c",
                   "--upstream",
                   "d",
                   "-v",
                   "--insecure",
                   "-S",
                   "--service",
                   "install",
                   "--lazy-cache-ttl",
                   "-5",
                   "--",
                   "--upstream",
                   "e"},
                  opt),
            0);
  EXPECT_EQ(opt.ServerAddr, "127.0.0.1:53");
  EXPECT_EQ(opt.CacheSize, 200);  // the last occurrence wins for single values
  // The largest unsigned 32-bit value; 4294967296 is refused in the next test.
  EXPECT_EQ(opt.MinTTL, 4294967295u);
  // "-5" is taken as the value and not as another flag. Parsing lets negative numbers through;
  // CheckOptions refuses them later.
  EXPECT_EQ(opt.LazyCacheTTL, -5);
  // One element per occurrence; "stray" and "c" are not options and are ignored, as is all after --.
  EXPECT_THAT(opt.Upstream, ElementsAre("a", "b", "d"));
  EXPECT_TRUE(opt.Debug);
  EXPECT_TRUE(opt.Insecure);
  EXPECT_TRUE(opt.RunAsService);
  EXPECT_EQ(opt.Service, "install");
  // Fields without a flag keep their defaults, and this one is not zero.
  EXPECT_EQ(opt.LocalLatency, 50);
  EXPECT_FALSE(opt.CD2Exe);
  EXPECT_THAT(opt.Hosts, IsEmpty());
}

TEST(ParseCommandLine, RejectsBadInput) {
  // Covers an unknown option, a value outside the allowed set, numbers out of range or malformed,
  // missing values and a bad boolean.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},  {"--service", "reload"},    {"--min-ttl", "-1"}, {"--max-ttl", "4294967296"}, {"-c", "abc"},
      {"--server"}, {"--local-latency", "1.5"}, {"--service"},       {"--debug=maybe"},
  };
  for (const auto& c : cases) {
    Opt opt;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    int rc = parse(c, opt);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1) << c[0];
    EXPECT_THAT(err, Not(IsEmpty())) << c[0];
    // Errors belong on stderr alone; stdout carries only output that was asked for, such as the
    // help text.
    EXPECT_EQ(out, "") << c[0];
  }
}

TEST(ParseCommandLine, HelpGoesToStdoutWithStatusOne) {
  Opt opt;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Help returns the same status as an error, so a caller can stop on any non-zero value; only the
  // stream tells the two apart.
  EXPECT_EQ(parse({"--help"}, opt), 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const char* s :
       {"Show this help message", "Load settings from the yaml file", "--local-latency INT=50",
        "install,uninstall,start,stop,restart", "Responses will stay in the cache for configured seconds.",
        "-v,--debug", "Change working dir to executable automatically", "--version"}) {
    EXPECT_THAT(out, HasSubstr(s));
  }
  // The parser accepts -S, but the help hides it, since it is meant for the command line stored at
  // installation.
  EXPECT_THAT(out, Not(HasSubstr("-S")));
  EXPECT_THAT(out, Not(HasSubstr("Run as a system service")));
}

// What --gen-config writes with no flags set; the end-to-end test of the binary compares with it too.
const std::string& Defaults() {
  // Read once on first use and then kept. The path starts at the source root, so the working
  // directory does not matter.
  static const std::string d =
      testsupport::ReadFile(testsupport::SourceRoot() / "tests/fixtures/gen-config-defaults.yaml");
  return d;
}

TEST(EncodeConfig, DefaultsAndValuesByteForByte) {
  Opt opt;
  // These five fields say what a single run should do, not how to serve, so the encoder must leave
  // them out and the result still equals the defaults.
  opt.ConfigFile = "x.yaml";
  opt.Service = "start";
  opt.GenConfig = "out.yaml";
  opt.PrintVersion = true;
  opt.RunAsService = true;
  EXPECT_EQ(EncodeConfig(opt), Defaults());

  opt.ServerAddr = "127.0.0.1:5353";
  // Encoding does not validate: a negative size is written as it stands.
  opt.CacheSize = -1;
  opt.MaxTTL = 4294967295u;
  opt.Upstream = {"127.0.0.1:5300", "tls://9.9.9.9"};
  opt.Debug = true;
  std::string want = Defaults();
  // Replaces the first occurrence only. The text must be present, because otherwise find returns
  // npos and replace throws.
  auto swap = [&](const std::string& from, const std::string& to) { want.replace(want.find(from), from.size(), to); };
  swap("server_addr: \"\"", "server_addr: \"127.0.0.1:5353\"");
  swap("cache_size: 0", "cache_size: -1");
  swap("max_ttl: 0", "max_ttl: 4294967295");
  // The pattern runs into the next key so that it hits only a list followed by a key starting with
  // "local". An empty list is written inline as [], a filled one as one indented, quoted item per
  // line.
  swap("upstream: []\nlocal", "upstream:\n  - \"127.0.0.1:5300\"\n  - \"tls://9.9.9.9\"\nlocal");
  swap("debug: false", "debug: true");
  EXPECT_EQ(EncodeConfig(opt), want);
}

TEST(EncodeConfig, RoundTripsAwkwardTexts) {
  Opt opt;
  // Written without quotes, these texts would change meaning in YAML: a mapping with a comment, a
  // boolean, a number, a list item, a null. Each must come back as the same text.
  opt.ServerAddr = "a: b # c";
  opt.RedisCache = "true";
  opt.LogFile = "12";
  // The blank after \x01 is needed, because a hex escape would otherwise swallow the "caf" that
  // follows.
  opt.WorkingDir = "quote\" back\\slash\nnew\ttab\x01 caf\u00e9";
  opt.Hosts = {"", "- x", "[y]", "null"};
  opt.LocalLatency = 0;
  opt.CD2Exe = true;
  Opt back;
  // Neither the default 50 nor the expected 0, so the check below passes only if the zero was
  // really written and read.
  back.LocalLatency = 7;
  // A base::Error converts to true when there is an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(DecodeConfig(EncodeConfig(opt), back));
  EXPECT_EQ(back.ServerAddr, opt.ServerAddr);
  EXPECT_EQ(back.RedisCache, opt.RedisCache);
  EXPECT_EQ(back.LogFile, opt.LogFile);
  EXPECT_EQ(back.WorkingDir, opt.WorkingDir);
  EXPECT_EQ(back.Hosts, opt.Hosts);
  EXPECT_EQ(back.LocalLatency, 0);
  EXPECT_TRUE(back.CD2Exe);
}

TEST(DecodeConfig, FileOverridesFlagsKeyByKey) {
  Opt opt;
  // The flags come first and the file is applied to the same Opt, the order in which the file
  // wins.
  ASSERT_EQ(parse({"--upstream", "a", "--upstream", "b", "--local-domain", "x", "-s", ":53", "--config", "c.yaml",
                   "--service", "stop", "-c", "9"},
                  opt),
            0);
  std::vector<std::string> unknown;
  // Scalars are read by the kind of the field: 0x10 becomes 16, yes becomes true, and the bare 2
  // in the hosts list becomes the text "2".
  ASSERT_FALSE(
      DecodeConfig("upstream: [c]\n"
                   "server_addr: '127.0.0.1:5353'\n"
                   "local_latency: 0\n"
                   "min_ttl: 0x10\n"
                   "insecure: yes\n"
                   "hosts:\n  - h1\n  - 2\n"
                   "config: other.yaml\n"
                   "service: install\n"
                   "gen_config: z\n"
                   "unknown_key: {a: 1}\n"
                   "cache-size: 5000\n",
                   opt, &unknown));
  // Ignored, and handed back so that start-up can warn about each.
  EXPECT_THAT(unknown, ElementsAre("config", "service", "gen_config", "unknown_key", "cache-size"));
  EXPECT_THAT(opt.Upstream, ElementsAre("c"));  // replaced, not merged
  // The file does not mention this key, so the flag's value stays.
  EXPECT_THAT(opt.LocalDomain, ElementsAre("x"));
  EXPECT_EQ(opt.ServerAddr, "127.0.0.1:5353");
  // "cache-size" with a hyphen is not the key cache_size, so its 5000 is ignored and the 9 from
  // the command line stays.
  EXPECT_EQ(opt.CacheSize, 9);
  EXPECT_EQ(opt.LocalLatency, 0);
  EXPECT_EQ(opt.MinTTL, 16u);
  EXPECT_TRUE(opt.Insecure);
  EXPECT_THAT(opt.Hosts, ElementsAre("h1", "2"));
  // The file also names config, service and gen_config, but those three can be set on the command
  // line only.
  EXPECT_EQ(opt.ConfigFile, "c.yaml");
  EXPECT_EQ(opt.Service, "stop");
  EXPECT_EQ(opt.GenConfig, "");

  // An empty document and explicit nulls.
  ASSERT_FALSE(DecodeConfig("", opt));
  // An empty document has no keys and changes nothing.
  EXPECT_THAT(opt.Upstream, ElementsAre("c"));
  ASSERT_FALSE(DecodeConfig("upstream:\ncache_size: ~\n", opt));
  // A key with a null value is not the same as a missing key: it empties the list and sets the
  // number to 0, replacing "c" and 9.
  EXPECT_THAT(opt.Upstream, IsEmpty());
  EXPECT_EQ(opt.CacheSize, 0);
}

TEST(DecodeConfig, RejectsMalformedAndWrongKinds) {
  // The expected text is only a part of the message. Limits are tested one step outside:
  // 9223372036854775808 is the signed 64-bit maximum plus one, 4294967296 the unsigned 32-bit
  // maximum plus one. Quotes count as well, so "5" is a text and not an integer. Duplicate keys
  // are compared by value, so an alias to debug repeats debug, and ~ repeats null.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"server_addr: [unclosed\n", "yaml-cpp"},
      {"a: b\n c: d: e\n", "yaml-cpp"},
      {"- a\n- b\n", "line 1, column 1: the top level is not a mapping"},
      {"cache_size: abc\n", "line 1, column 13: key \"cache_size\": expected a signed integer"},
      {"cache_size: \"5\"\n", "key \"cache_size\": expected a signed integer"},
      {"cache_size: 1.5\n", "key \"cache_size\""},
      {"cache_size: 9223372036854775808\n", "key \"cache_size\""},
      {"min_ttl: -1\n", "key \"min_ttl\": expected an unsigned 32-bit integer"},
      {"max_ttl: 4294967296\n", "key \"max_ttl\""},
      {"upstream: 1.1.1.1\n", "key \"upstream\": expected a list of texts"},
      {"upstream:\n  - [a]\n", "line 2, column 5: key \"upstream\""},
      {"server_addr: [a]\n", "key \"server_addr\": expected a text"},
      {"server_addr: {a: b}\n", "key \"server_addr\""},
      {"debug: maybe\n", "key \"debug\": expected true or false"},
      {"debug: \"true\"\n", "key \"debug\""},
      // A key given twice, at any depth, would drop one of the values without a word.
      {"cache_size: 1\nserver_addr: x\ncache_size: 2\n",
       "line 3, column 1: duplicate key \"cache_size\" (first given at line 1)"},
      {"upstream: [a]\n'upstream': [b]\n", "duplicate key \"upstream\""},
      {"unknown:\n  a: {k: 1, k: 2}\n", "line 2, column 13: duplicate key \"k\""},
      {"x:\n  - a: 1\n    a: 2\n", "line 3, column 5: duplicate key \"a\""},
      {"&k debug: true\n*k : false\n", "duplicate key \"debug\""},
      {"~: 1\nnull: 2\n", "duplicate key \"~\""},
      {"cache_size: 1\n---\ncache_size: 2\n", "line 2, column 1: a second YAML document; the file must hold one"},
      {"cache_size: 1\n---\n", "a second YAML document"},
  };
  for (const auto& c : cases) {
    Opt opt;
    // A marker that must survive: decoding applies either the whole document or nothing, even
    // where the document itself sets server_addr.
    opt.ServerAddr = "keep";
    base::Error err = DecodeConfig(c.yaml, opt);
    ASSERT_TRUE(err) << c.yaml;
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.yaml;
    EXPECT_EQ(opt.ServerAddr, "keep") << c.yaml;
  }
  // A bad value later in the file leaves the earlier keys unapplied too.
  Opt opt;
  ASSERT_TRUE(DecodeConfig("server_addr: x\ncache_size: y\n", opt));
  EXPECT_EQ(opt.ServerAddr, "");
}

TEST(DecodeConfig, SameKeyInSeparateMappingsAndOneDocumentAreFine) {
  Opt opt;
  // Keys must be unique within one mapping only, and equal list elements are no duplicates. The
  // leading --- and closing ... still make a single document.
  EXPECT_FALSE(DecodeConfig("---\na: {k: 1}\nb: {k: 2}\nc: [{k: 1}, {k: 2}]\nupstream: [x, x]\n...\n", opt));
  EXPECT_THAT(opt.Upstream, ElementsAre("x", "x"));
}

TEST(ReadConfigFile, OnlyRegularFilesWithinTheBound) {
  testsupport::TempDir dir;
  const auto path = [&](const char* name) { return (dir.Path() / name).string(); };

  const std::string fifo = path("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so a mistake here shows up
  // as a hanging test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;  // empty: read
  } cases[] = {
      {fifo, fifo + ": a FIFO, not a regular file"},  // without a writer: must not wait for one
      {dir.Path().string(), dir.Path().string() + ": a directory, not a regular file"},
      {"/dev/zero", "/dev/zero: a character device, not a regular file"},
      {path("missing.yaml"), "open " + path("missing.yaml") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadConfigFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // Sparse files: the size alone decides, nothing is read past the bound.
  const std::string big = path("big.yaml");
  { std::ofstream f(big); }
  // One byte over the bound, 1048577, is refused; the same file cut to 1048576 is read in full, so
  // the limit itself is allowed.
  std::filesystem::resize_file(big, kMaxConfigFileBytes + 1);
  auto r = ReadConfigFile(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), big + ": larger than the 1048576 bytes a configuration file may hold");
  std::filesystem::resize_file(big, kMaxConfigFileBytes);
  r = ReadConfigFile(big);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), kMaxConfigFileBytes);
}

TEST(CheckOptions, NegativeValuesAreRefusedByName) {
  struct Case {
    // A pointer to member lets one loop cover all the fields; it works only for those declared as
    // std::int64_t.
    std::int64_t Opt::*member;
    const char* want;
  } cases[] = {
      {&Opt::CacheSize, "cache_size (-c, --cache) is -1; it must not be negative"},
      {&Opt::LazyCacheTTL, "lazy_cache_ttl (--lazy-cache-ttl) is -1; it must not be negative"},
      {&Opt::LazyCacheReplyTTL, "lazy_cache_reply_ttl (--lazy-cache-reply-ttl) is -1; it must not be negative"},
      {&Opt::LocalLatency, "local_latency (--local-latency) is -1; it must not be negative"},
      {&Opt::Threads, "threads (--threads) is -1; it must not be negative"},
      {&Opt::ClientQPS, "client_qps (--client-qps) is -1; it must not be negative"},
  };
  for (const auto& c : cases) {
    // A fresh Opt per case leaves one negative field, so the message can only be about that one.
    Opt opt;
    opt.*c.member = -1;
    EXPECT_EQ(CheckOptions(opt).Message(), c.want);
    // Zero is the lowest value allowed.
    opt.*c.member = 0;
    EXPECT_FALSE(CheckOptions(opt)) << c.want;
  }
}

TEST(CheckOptions, ThreadsAreBounded) {
  Opt opt;
  // The bound is inclusive: 1024 passes and 1025 is refused.
  opt.Threads = kMaxThreads;
  EXPECT_FALSE(CheckOptions(opt));
  opt.Threads = kMaxThreads + 1;
  EXPECT_EQ(CheckOptions(opt).Message(), "threads (--threads) is 1025; at most 1024 serving threads are allowed");
}

TEST(OptionWarnings, MinTTLAboveMaxTTL) {
  Opt opt;
  EXPECT_THAT(OptionWarnings(opt), IsEmpty());
  // MaxTTL is still 0, which means no maximum, so 600 conflicts with nothing. An equal maximum of
  // 600 is fine too; only 300 brings the warning.
  opt.MinTTL = 600;
  EXPECT_THAT(OptionWarnings(opt), IsEmpty()) << "no maximum: nothing to conflict with";
  opt.MaxTTL = 600;
  EXPECT_THAT(OptionWarnings(opt), IsEmpty());
  opt.MaxTTL = 300;
  EXPECT_THAT(OptionWarnings(opt), ElementsAre(HasSubstr("min_ttl 600 is above max_ttl 300")));
}

TEST(WriteConfigFile, CreatesWithMode0666AndTruncates) {
  auto dir = std::filesystem::temp_directory_path() / ("tarnwick_opt_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "gen.yaml";
  {
    // The inner block closes the stream, so the old content is on disk before the file is written
    // again.
    std::ofstream f(path);
    f << std::string(4096, 'x');
  }
  Opt opt;
  ASSERT_FALSE(WriteConfigFile(opt, path.string()));
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  // Any x left behind the new text would show that the old content was not cut off.
  EXPECT_EQ(ss.str(), Defaults());

  // The umask would hide the requested mode: with the common 022, 0666 becomes 0644. It belongs to
  // the whole process, so it is restored before any assertion can leave the test.
  mode_t old = ::umask(0);
  auto fresh = dir / "fresh.yaml";
  base::Error err = WriteConfigFile(opt, fresh.string());
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Missing parent directories are not created; the error gives the path and the system's reason.
  err = WriteConfigFile(opt, (dir / "no" / "such.yaml").string());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("no/such.yaml: No such file or directory"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::app
