// The upstream address "system": the resolvers this machine is set up to use, from the nameserver
// lines of resolv.conf, so a first run forwards somewhere that answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::app {

inline constexpr std::string_view kSystemUpstream = "system";
inline constexpr const char* kDefaultResolvConf = "/etc/resolv.conf";

// The addresses of the nameserver lines, in file order, as they stand (IPv4 or IPv6 text, an IPv6
// zone kept after '%'); lines that are not nameserver lines, comments and malformed addresses are
// left out, the malformed ones named in *skipped.
std::vector<std::string> ParseResolvConf(std::string_view text, std::vector<std::string>* skipped = nullptr);

// The upstream addresses ("udp://IP:53", IPv6 in brackets) that "system" stands for: every
// nameserver of the file at path except this listener itself (listen is the server address; a
// nameserver on port 53 of the listening address, or of any local address when it listens on all
// of them, would send each query back to us). Fails, saying why, when none is left.
base::Result<std::vector<std::string>> SystemUpstreams(const std::string& path, const std::string& listen);

}  // namespace tarnwick::app
