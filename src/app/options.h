// The program's option record: filled from the command line, then from the YAML configuration file,
// and final once start-up is over (read-only afterwards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::app {

// Field order is the key order of a generated configuration file.
struct Opt {
  std::string ConfigFile;
  std::string ServerAddr;
  std::int64_t CacheSize = 0;
  std::int64_t LazyCacheTTL = 0;
  std::int64_t LazyCacheReplyTTL = 0;
  std::string RedisCache;
  std::int64_t RedisLocalCache = 0;  // entries of a memory tier in front of Redis; 0: none
  std::uint32_t MinTTL = 0;
  std::uint32_t MaxTTL = 0;
  std::vector<std::string> Hosts;
  std::vector<std::string> BlacklistDomain;
  bool Insecure = false;
  std::vector<std::string> CA;
  bool Debug = false;
  std::string LogFile;
  std::vector<std::string> Upstream;
  std::vector<std::string> LocalUpstream;
  std::vector<std::string> LocalIP;
  std::vector<std::string> LocalDomain;
  std::int64_t LocalLatency = 50;
  std::vector<std::string> RemoteUpstream;
  std::vector<std::string> RemoteDomain;
  std::string WorkingDir;
  bool CD2Exe = false;
  std::int64_t Threads = 0;  // serving threads; 0: one per usable core
  // The client networks served; the rest are turned away, so a listener on a public address is no
  // open resolver.
  std::vector<std::string> Allow = DefaultAllow();
  std::int64_t ClientQPS = 0;                   // queries per second per client network; 0: no limit
  std::string Metrics;                          // address of the metrics endpoint; empty: none
  std::string ResolvConf = "/etc/resolv.conf";  // where the upstream "system" finds its nameservers
  std::string Service;
  bool RunAsService = false;
  std::string GenConfig;
  bool PrintVersion = false;
  bool CheckConfig = false;

  // Loopback, the private and shared ranges, link-local, and their IPv6 counterparts.
  static std::vector<std::string> DefaultAllow() {
    return {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
            "169.254.0.0/16", "::1/128",    "fc00::/7",      "fe80::/10"};
  }
};

// Fills opt from argv. Returns 0 on success; on a parse failure or a help request the parser's
// message has been printed (help to stdout, errors to stderr) and the exit status (1) is returned.
int ParseCommandLine(int argc, const char* const* argv, Opt& opt);

// The YAML form of opt written by --gen-config: every field with a YAML key, in field order, block
// style with two-space indentation. Texts are always double-quoted; a non-empty list has one
// "  - " line per element; an empty list is written as [].
std::string EncodeConfig(const Opt& opt);

// Largest configuration file read; anything bigger is refused before it is read.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// Decodes a YAML configuration document onto opt: keys present replace the current values (a list
// replaces the whole list), absent and unknown keys leave opt alone; unknown keys are appended to
// *unknown when it is given. Errors name the key and the position of the bad value. A key given
// twice in any mapping, or a second document, is an error, so no value is silently dropped.
base::Error DecodeConfig(std::string_view yaml, Opt& opt, std::vector<std::string>* unknown = nullptr);

// The whole configuration file: it must be a regular file of at most kMaxConfigFileBytes (a FIFO
// or a device is refused without blocking on it).
base::Result<std::string> ReadConfigFile(const std::string& path);

inline constexpr std::int64_t kMaxThreads = 1024;

// Settled values that cannot work: negative sizes, TTLs and latencies. Names the key and the flag.
base::Error CheckOptions(const Opt& opt);
// Settings that work but likely not as meant (min_ttl above max_ttl), one line each.
std::vector<std::string> OptionWarnings(const Opt& opt);

// Writes EncodeConfig(opt) to path (created with mode 0666 before the umask, truncated).
base::Error WriteConfigFile(const Opt& opt, const std::string& path);

// Changes the working directory as CD2Exe / WorkingDir ask and logs it; a failure is fatal.
void ChangeWorkingDir(const Opt& opt);

// Start-up up to the hand-over to the process lifecycle: parse the command line, handle
// --version and --gen-config (both exit), change the directory, read the configuration file,
// change the directory again, check the settled values and set the log level. Every failure ends
// the process with status 1; unknown keys and odd settings are logged as warnings.
Opt StartUp(int argc, const char* const* argv);

}  // namespace tarnwick::app
