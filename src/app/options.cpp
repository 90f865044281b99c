/*
 * Gathers the program's settings into one Opt and checks them before the server runs. StartUp
 * drives the order: the command line fills Opt first, then the YAML file is laid over it, so a key
 * in the file wins over its flag. The table kKeys ties YAML names to Opt fields, and both
 * EncodeConfig and DecodeConfig walk it, so what one writes the other can read. Decoding passes
 * over the text twice: an event walk rejects duplicate keys and extra documents, then the node
 * tree supplies the values. The merged result goes through CheckOptions and OptionWarnings last.
 */
#include "app/options.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <variant>

#include "base/read_file.h"
#include "log/log.h"

#ifndef TARNWICK_VERSION
// Must be a string literal: StartUp joins it to "\n" at compile time.
#define TARNWICK_VERSION "unknown"
#endif

namespace tarnwick::app {

namespace {

using Member = std::variant<std::string Opt::*, std::int64_t Opt::*, std::uint32_t Opt::*,
                            std::vector<std::string> Opt::*, bool Opt::*>;

// One YAML key and the Opt field behind it. The alternative held by the variant picks the encoder
// and decoder for the field, so a new field of an existing type needs only a row in kKeys, while a
// new type needs an alternative in Member, a branch in EncodeConfig and an overload in decodeKey.
struct Key {
  const char* name;
  Member member;
};

// The fields that the configuration file can set, in field order.
const Key kKeys[] = {
    {"server_addr", &Opt::ServerAddr},
    {"cache_size", &Opt::CacheSize},
    {"lazy_cache_ttl", &Opt::LazyCacheTTL},
    {"lazy_cache_reply_ttl", &Opt::LazyCacheReplyTTL},
    {"redis_cache", &Opt::RedisCache},
    {"redis_local_cache", &Opt::RedisLocalCache},
    {"min_ttl", &Opt::MinTTL},
    {"max_ttl", &Opt::MaxTTL},
    {"hosts", &Opt::Hosts},
    {"blacklist_domain", &Opt::BlacklistDomain},
    {"insecure", &Opt::Insecure},
    {"ca", &Opt::CA},
    {"debug", &Opt::Debug},
    {"log_file", &Opt::LogFile},
    {"upstream", &Opt::Upstream},
    {"local_upstream", &Opt::LocalUpstream},
    {"local_ip", &Opt::LocalIP},
    {"local_domain", &Opt::LocalDomain},
    {"local_latency", &Opt::LocalLatency},
    {"remote_upstream", &Opt::RemoteUpstream},
    {"remote_domain", &Opt::RemoteDomain},
    {"working_dir", &Opt::WorkingDir},
    {"cd2exe", &Opt::CD2Exe},
    {"threads", &Opt::Threads},
    {"allow", &Opt::Allow},
    {"client_qps", &Opt::ClientQPS},
    {"metrics", &Opt::Metrics},
    {"resolv_conf", &Opt::ResolvConf},
};

// Takes errno as a value, read by the caller at the failure, so that calls made here cannot change
// it. The error carries the code as well as the text, for example "open /etc/x: Permission
// denied".
base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Error::FromCode(std::error_code(err, std::system_category()),
                               fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// ---- encoding ----

void appendQuoted(std::string& out, std::string_view s) {
  // Digits for the two halves of an escaped byte.
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass the test for
    // control characters below. As it is, UTF-8 text goes out unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control characters without a short form become two hex digits: 0x1b gives hex[1] and
        // hex[11], so \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// ---- decoding ----

std::string position(const YAML::Mark& m) { return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1); }

// Nodes that did not come from parsed text have no mark; the message then starts without a
// position. Marks count from zero, hence the + 1 in the overload above.
std::string position(const YAML::Node& n) {
  auto m = n.Mark();
  if (m.is_null()) return "";
  return position(m);
}

// A collection on one line ("[a, b]"), to name a key that is not a text.
std::string flowText(const YAML::Node& n) {
  YAML::Emitter e;
  e.SetSeqFormat(YAML::Flow);
  e.SetMapFormat(YAML::Flow);
  e << n;
  return e.c_str();
}

// The node may be an element of a list rather than the key's whole value, so that the position
// points at the offending element.
base::Error badValue(const Key& k, const YAML::Node& n, std::string_view want) {
  return base::Errorf("{}key \"{}\": expected {}", position(n), k.name, want);
}

// A quoted scalar ("5") is text, never a number or a boolean.
bool isPlainScalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!" && n.Tag() != "tag:yaml.org,2002:str"; }

// YAML integers: decimal with an optional sign, 0x hexadecimal, 0o octal.
template <typename Int>
bool parseInt(std::string_view s, Int& out) {
  // The sign is taken off first so that it can stand before a prefix: "-0x10" is -16. A second
  // sign fails later, because from_chars accepts no sign for an unsigned target.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A leading zero alone does not mean octal: "010" is 10. A bare "0x" is too short to count as a
  // prefix, so it is read as decimal and fails at the x.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // The magnitude is unsigned 64-bit so that the lowest signed value fits before it is negated:
  // 9223372036854775808 is one more than the int64 maximum.
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The whole text must be used up: "30s" stops at the s and is refused. A magnitude above 64 bits
  // is reported through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    if constexpr (std::is_signed_v<Int>) {
      // The negative range reaches one further than the positive one, hence the + 1.
      if (mag > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1) return false;
      // Negation is done in unsigned arithmetic, where it wraps by definition. For a magnitude of
      // 2^63 it yields 2^63 again, which converts to the int64 minimum; negating a signed value
      // there would overflow.
      out = static_cast<Int>(0 - mag);
      return true;
    } else {
      // "-0" is still zero; any other negative number is refused rather than wrapped to a large
      // one.
      if (mag != 0) return false;
      out = 0;
      return true;
    }
  }
  // For a 32-bit field 4294967295 passes and 4294967296 fails, so the cast below never cuts bits
  // off.
  if (mag > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
  out = static_cast<Int>(mag);
  return true;
}

// Stores the value of one key in opt, using the overload that matches the field's type. A null
// value ("key:" or "key: ~") sets the field to zero, false or empty, not to its default in Opt:
// "local_latency:" gives 0, not 50. On an error the field keeps its value.
base::Error decodeKey(const Key& k, const YAML::Node& n, Opt& opt) {
  struct Visitor {
    const Key& k;
    const YAML::Node& n;
    Opt& opt;
    base::Error operator()(std::string Opt::*m) const {
      if (n.IsNull()) {
        (opt.*m).clear();
        return {};
      }
      if (!n.IsScalar()) return badValue(k, n, "a text");
      // Any non-null scalar will do, quoted or not: "log_file: 5" stores the text "5".
      opt.*m = n.Scalar();
      return {};
    }
    base::Error operator()(std::int64_t Opt::*m) const {
      if (n.IsNull()) {
        opt.*m = 0;
        return {};
      }
      std::int64_t v;
      if (!isPlainScalar(n) || !parseInt(n.Scalar(), v)) return badValue(k, n, "a signed integer");
      opt.*m = v;
      return {};
    }
    base::Error operator()(std::uint32_t Opt::*m) const {
      if (n.IsNull()) {
        opt.*m = 0;
        return {};
      }
      std::uint32_t v;
      if (!isPlainScalar(n) || !parseInt(n.Scalar(), v)) return badValue(k, n, "an unsigned 32-bit integer");
      opt.*m = v;
      return {};
    }
    base::Error operator()(bool Opt::*m) const {
      if (n.IsNull()) {
        opt.*m = false;
        return {};
      }
      bool v;
      // The library's conversion also takes yes, no, on and off; quoted forms are stopped by the
      // test before it.
      if (!isPlainScalar(n) || !YAML::convert<bool>::decode(n, v)) return badValue(k, n, "true or false");
      opt.*m = v;
      return {};
    }
    base::Error operator()(std::vector<std::string> Opt::*m) const {
      if (n.IsNull()) {
        (opt.*m).clear();
        return {};
      }
      if (!n.IsSequence()) return badValue(k, n, "a list of texts");
      // Filled apart from the field, so that a bad element halfway leaves the old list whole.
      std::vector<std::string> v;
      v.reserve(n.size());
      for (const auto& e : n) {
        // A null element, such as a lone "-", is not a scalar and is refused; an unquoted number
        // is kept as text.
        if (!e.IsScalar()) return badValue(k, e, "a list of texts");
        v.push_back(e.Scalar());
      }
      opt.*m = std::move(v);
      return {};
    }
  };
  return std::visit(Visitor{k, n, opt}, k.member);
}

// The mapping keys seen so far in one open mapping, with where each was first given.
struct Frame {
  // False for a sequence, whose frame is there only so that its elements are not taken for keys of
  // the mapping around it.
  bool map = false;
  // Whether the next node of this mapping is a key. It flips at every node, so one that is not
  // counted would turn all later keys into values.
  bool wantKey = true;
  std::unordered_map<std::string, YAML::Mark> keys;
};

// Walks the parser's events rather than the node tree: the tree keeps both entries of a duplicate
// key (and lookups see only the first), and walking events never expands an alias.
class structureCheck final : public YAML::EventHandler {
 public:
  // The first problem found; later ones do not replace it.
  base::Error err;

  void OnDocumentStart(const YAML::Mark& m) override {
    // Tested for equality with 2, so a further document adds nothing.
    if (++docs_ == 2 && !err) err = base::Errorf("{}a second YAML document; the file must hold one", position(m));
    stack_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t a) override { scalar(m, a, kNullKey); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t a) override {
    // An alias used as a key stands for the text of its anchor, so "&a x: 1" followed by "*a : 2"
    // is a duplicate. An alias to a collection has no text, but still takes its turn as key or
    // value.
    auto it = anchors_.find(a);
    node(m, it == anchors_.end() ? nullptr : &it->second);
  }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t a, const std::string& v) override {
    scalar(m, a, v);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    // The collection is counted in its parent before its own frame is pushed. In the other order
    // it would count as its own first element, and the parent would lose its place.
    node(m, nullptr);
    stack_.push_back(Frame{});
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(m, nullptr);
    stack_.push_back(Frame{.map = true, .wantKey = true, .keys = {}});
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  // Stands for a null key and starts with a NUL byte, so that it differs from the quoted text
  // "null". The explicit length is needed, since a C string would end at that first byte.
  static inline const std::string kNullKey{"\0null", 5};

  void scalar(const YAML::Mark& m, YAML::anchor_t a, const std::string& v) {
    node(m, &v);
    // Remembered for null and text alike; an anchor set again would replace the text held.
    if (a != YAML::NullAnchor) anchors_[a] = v;
  }

  // Every node starts here; in a mapping, nodes alternate between key and value. Keys that are
  // collections are not compared.
  void node(const YAML::Mark& m, const std::string* key) {
    if (stack_.empty() || !stack_.back().map) return;
    Frame& f = stack_.back();
    // The turn is flipped before any early return below, because values, collections and nodes
    // after an error must also move the mapping on.
    const bool isKey = f.wantKey;
    f.wantKey = !f.wantKey;
    if (!isKey || !key || err) return;
    // emplace leaves an existing entry alone, so the mark found on a duplicate is that of the
    // first occurrence.
    auto [it, fresh] = f.keys.emplace(*key, m);
    if (!fresh) {
      err = base::Errorf("{}duplicate key \"{}\" (first given at line {})", position(m), *key == kNullKey ? "~" : *key,
                         it->second.line + 1);
    }
  }

  int docs_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::string> anchors_;  // scalar anchors, for alias keys
};

// Runs the events of all documents through structureCheck and stops after the document in which an
// error was found. Broken YAML makes the parser throw; that message is returned even if a
// duplicate was seen before it.
base::Error checkStructure(const std::string& yaml) {
  std::istringstream in(yaml);
  YAML::Parser parser(in);
  structureCheck h;
  try {
    while (!h.err && parser.HandleNextDocument(h)) {
    }
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  return h.err;
}

}  // namespace

// The size limit and the refusal of other file types lie with ReadRegularFile; the text names the
// kind of file for its messages.
base::Result<std::string> ReadConfigFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxConfigFileBytes, "a configuration file");
}

// Options write straight into opt during the parse, so fields whose flag is absent keep what they
// held, and a failed parse may leave opt partly filled.
int ParseCommandLine(int argc, const char* const* argv, Opt& opt) {
  CLI::App app("", "tarnwick");
  app.set_help_flag("-h,--help", "Show this help message");
  // A single-valued option given twice keeps the last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // One element per occurrence: "--upstream a b" takes only a.
  auto list = [&](const char* name, std::vector<std::string>& v, const char* help) {
    // TakeAll has to be set on each list because options inherit TakeLast from the defaults above,
    // which would keep only the last "--upstream".
    app.add_option(name, v, help)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };

  app.add_option("--config", opt.ConfigFile, "Load settings from the yaml file");
  app.add_option("-s,--server", opt.ServerAddr, "Server address");
  app.add_option("-c,--cache", opt.CacheSize, "Cache size");
  app.add_option("--lazy-cache-ttl", opt.LazyCacheTTL, "Responses will stay in the cache for configured seconds.");
  app.add_option("--lazy-cache-reply-ttl", opt.LazyCacheReplyTTL, "TTL value to use when replying with expired data.");
  app.add_option("--redis-cache", opt.RedisCache, "Redis cache backend.");
  app.add_option("--redis-local-cache", opt.RedisLocalCache, "Entries kept in memory in front of Redis (0: none)")
      ->capture_default_str();
  app.add_option("--min-ttl", opt.MinTTL, "Minimum TTL value for DNS responses");
  app.add_option("--max-ttl", opt.MaxTTL, "Maximum TTL value for DNS responses");
  list("--hosts", opt.Hosts, "Hosts");
  list("--blacklist-domain", opt.BlacklistDomain, "Blacklist domain");
  app.add_flag("--insecure", opt.Insecure, "Disable TLS certificate validation");
  list("--ca", opt.CA, "CA files");
  app.add_flag("-v,--debug", opt.Debug, "Verbose log");
  app.add_option("--log-file", opt.LogFile, "Write logs to a file");
  list("--upstream", opt.Upstream, "Upstream");
  list("--local-upstream", opt.LocalUpstream, "Local upstream");
  list("--local-ip", opt.LocalIP, "Local ip");
  list("--local-domain", opt.LocalDomain, "Local domain");
  app.add_option("--local-latency", opt.LocalLatency, "Local latency in milliseconds")->capture_default_str();
  list("--remote-upstream", opt.RemoteUpstream, "Remote upstream");
  list("--remote-domain", opt.RemoteDomain, "Remote domain");
  app.add_option("--dir", opt.WorkingDir, "Working dir");
  app.add_flag("--cd2exe", opt.CD2Exe, "Change working dir to executable automatically");
  app.add_option("--threads", opt.Threads, "Serving threads (0: one per usable core)")->capture_default_str();
  list("--allow", opt.Allow, "Client network served (repeatable; default: loopback and private networks)");
  app.add_option("--client-qps", opt.ClientQPS, "Queries per second per client network (0: no limit)")
      ->capture_default_str();
  app.add_option("--metrics", opt.Metrics, "Serve /metrics and /health on this address");
  app.add_option("--resolv-conf", opt.ResolvConf, "Nameservers of the upstream \"system\"")->capture_default_str();
  app.add_option("--service", opt.Service, "Service control")
      ->check(CLI::IsMember({"install", "uninstall", "start", "stop", "restart"}));
  // An empty group hides the option from the help text while it still parses.
  app.add_flag("-S", opt.RunAsService, "Run as a system service")->group("");
  app.add_option("--gen-config", opt.GenConfig, "Generate a configuration file to the given path");
  app.add_flag("--version", opt.PrintVersion, "Print the program version");
  app.add_flag("--check-config", opt.CheckConfig, "Check the configuration and the files it names, then exit");

  // Arguments that are not options are collected here and ignored.
  std::vector<std::string> ignored;
  // Without a positional to collect them, stray arguments would be a parse error.
  app.add_option("args", ignored)->group("");

  // The help request is itself a kind of ParseError, so its handler has to come first; after the
  // other it would never be reached and help would not be printed.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 1;
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\nRun with --help for more information.\n" << std::flush;
    return 1;
  }
  return 0;
}

// Walks kKeys, so options without a row there, such as ConfigFile, GenConfig and Service, are
// never written.
std::string EncodeConfig(const Opt& opt) {
  std::string out;
  for (const Key& k : kKeys) {
    out += k.name;
    out += ':';
    // Each branch adds its own space after the colon, because a list with elements goes on with a
    // new line instead. An empty list needs its "[]": a bare "allow:" would read back as null.
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(opt.*m)>;
          const T& v = opt.*m;
          if constexpr (std::is_same_v<T, std::string>) {
            out += ' ';
            appendQuoted(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? " true" : " false";
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (v.empty()) out += " []";
            for (const auto& e : v) {
              out += "\n  - ";
              appendQuoted(out, e);
            }
          } else {
            out += ' ';
            out += std::to_string(v);
          }
        },
        k.member);
    out += '\n';
  }
  return out;
}

// On any error opt is unchanged, but unknown may already have names added, since they are
// collected before the values are decoded.
base::Error DecodeConfig(std::string_view yaml, Opt& opt, std::vector<std::string>* unknown) {
  const std::string text(yaml);
  // Has to come before the load: the tree hides a duplicate key, and YAML::Load takes only the
  // first document.
  if (auto err = checkStructure(text)) return err;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  // An empty file, or one with nothing but comments, is valid and changes nothing.
  if (!root.IsDefined() || root.IsNull()) return {};
  if (!root.IsMap()) return base::Errorf("{}the top level is not a mapping", position(root));
  if (unknown) {
    for (const auto& kv : root) {
      const std::string name = kv.first.IsScalar() ? kv.first.Scalar() : flowText(kv.first);
      const bool known = std::any_of(std::begin(kKeys), std::end(kKeys), [&](const Key& k) { return name == k.name; });
      if (!known) unknown->push_back(name);
    }
  }
  // Decode into a copy so that a bad value leaves nothing half applied.
  Opt next = opt;
  for (const Key& k : kKeys) {
    YAML::Node n = root[k.name];
    // Looking up an absent key gives an undefined node, unlike a key with a null value, which does
    // go on to decodeKey.
    if (!n.IsDefined()) continue;
    if (auto err = decodeKey(k, n, next)) return err;
  }
  opt = std::move(next);
  return {};
}

// Meant for the merged options, as it cannot tell whether a value came from a flag or the file;
// hence messages give both names. Zero passes for every field in the table.
base::Error CheckOptions(const Opt& opt) {
  // MinTTL and MaxTTL are unsigned: a negative value already fails to parse.
  static const struct {
    const char* key;
    const char* flag;
    std::int64_t Opt::*member;
  } nonNegative[] = {
      {"cache_size", "-c, --cache", &Opt::CacheSize},
      {"lazy_cache_ttl", "--lazy-cache-ttl", &Opt::LazyCacheTTL},
      {"lazy_cache_reply_ttl", "--lazy-cache-reply-ttl", &Opt::LazyCacheReplyTTL},
      {"local_latency", "--local-latency", &Opt::LocalLatency},
      {"redis_local_cache", "--redis-local-cache", &Opt::RedisLocalCache},
      {"threads", "--threads", &Opt::Threads},
      {"client_qps", "--client-qps", &Opt::ClientQPS},
  };
  for (const auto& f : nonNegative) {
    if (const std::int64_t v = opt.*f.member; v < 0) {
      return base::Errorf("{} ({}) is {}; it must not be negative", f.key, f.flag, v);
    }
  }
  // 1024 threads pass, 1025 do not.
  if (opt.Threads > kMaxThreads) {
    return base::Errorf("threads (--threads) is {}; at most {} serving threads are allowed", opt.Threads, kMaxThreads);
  }
  return {};
}

std::vector<std::string> OptionWarnings(const Opt& opt) {
  std::vector<std::string> out;
  if (opt.RedisLocalCache > 0 && opt.RedisCache.empty()) {
    out.push_back("redis_local_cache is set without redis_cache: there is no Redis to keep a memory tier in front of");
  }
  // A max_ttl of 0 sets no maximum, so nothing can conflict. With min_ttl 300 and max_ttl 60, a
  // TTL of 3600 is cut to 60 and then raised to 300.
  if (opt.MaxTTL != 0 && opt.MinTTL > opt.MaxTTL) {
    out.push_back(
        fmt::format("min_ttl {} is above max_ttl {}: the maximum is applied first, so min_ttl wins and every "
                    "TTL of a forwarded answer becomes {}",
                    opt.MinTTL, opt.MaxTTL, opt.MinTTL));
  }
  return out;
}

base::Error WriteConfigFile(const Opt& opt, const std::string& path) {
  // An existing file is emptied here, before the new text is written.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errnoError("open", path, errno);
  std::string data = EncodeConfig(opt);
  std::size_t done = 0;
  // write may take only part of the data, so done moves on by what was accepted and the rest is
  // tried again. A call interrupted by a signal is repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return errnoError("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return errnoError("close", path, errno);
  return {};
}

// CD2Exe wins when both settings are present; with neither, the directory stays as it is. A
// relative WorkingDir counts from the current directory, so a second call with the same value
// would go one level deeper.
void ChangeWorkingDir(const Opt& opt) {
  std::string target;
  if (opt.CD2Exe) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) log::L().Fatalf("failed to get the executable path: {}", ec.message());
    target = exe.parent_path().string();
  } else {
    if (opt.WorkingDir.empty()) return;
    target = opt.WorkingDir;
  }
  if (::chdir(target.c_str()) != 0) {
    log::L().Fatalf("failed to change the current working directory: {}", errnoError("chdir", target, errno));
  }
  log::L().Infof("changed the working directory to {}", target);
}

Opt StartUp(int argc, const char* const* argv) {
  Opt opt;
  // Lines to a pipe are written by a thread of their own: each early exit lets them out first.
  if (int rc = ParseCommandLine(argc, argv, opt); rc != 0) {
    log::Flush();
    std::exit(rc);
  }
  if (opt.PrintVersion) {
    std::fputs(TARNWICK_VERSION "\n", stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  // Comes before the two steps below, so relative paths given to --gen-config and --config count
  // from the new directory.
  ChangeWorkingDir(opt);

  // The file holds the command line's values over the defaults; a --config given along with it is
  // not read.
  if (!opt.GenConfig.empty()) {
    if (auto err = WriteConfigFile(opt, opt.GenConfig)) log::L().Fatal(err.Message());
    log::Flush();
    std::exit(0);
  }

  if (!opt.ConfigFile.empty()) {
    // Copied now because DecodeConfig overwrites both fields. With "--dir conf" and no working_dir
    // in the file they still match, and a second change to conf/conf is avoided.
    const std::string cliDir = opt.WorkingDir;
    const bool cliCD2Exe = opt.CD2Exe;
    auto data = ReadConfigFile(opt.ConfigFile);
    if (!data) log::L().Fatalf("failed to load configuration file: {}", data.error());
    std::vector<std::string> unknown;
    if (auto err = DecodeConfig(*data, opt, &unknown)) log::L().Fatalf("failed to parse configuration file: {}", err);
    for (const auto& key : unknown) log::L().Warnf("unknown key \"{}\" in the configuration file is ignored", key);
    // A relative --dir was applied once already; only a change made by the file is applied now.
    if (opt.WorkingDir != cliDir || opt.CD2Exe != cliCD2Exe) ChangeWorkingDir(opt);
  }

  // Checked once after the merge, so bad values are caught from either source, also when there is
  // no file.
  if (auto err = CheckOptions(opt)) log::L().Fatalf("invalid configuration: {}", err);
  for (const auto& w : OptionWarnings(opt)) log::L().Warn(w);

  // Set last, so that debug from the file counts too.
  log::SetLevel(opt.Debug ? log::Level::Debug : log::Level::Info);
  return opt;
}

}  // namespace tarnwick::app
