// Start-up checks of upstream addresses. An address that can never be dialled (no host, port 0 or
// above 65535, a host that is neither an IP literal nor a host name) would otherwise fail every
// query at run time; refused here, it ends start-up with its reason.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tarnwick::upstream {

// addr as NewUpstream takes it (host[:port] or a URL; "udpme://host[:port]" as the forward step
// takes it) and, when not empty, the dial address that replaces the URL's host. Empty on success.
base::Error CheckAddr(std::string_view addr, std::string_view dialAddr = {});

// host, host:port, [IPv6]:port, or an IPv6 literal with or without brackets.
base::Error CheckHostPort(std::string_view addr);

// Dot-separated labels of 1 to 63 letters, digits, '-' or '_', at most 253 bytes in all (a final
// dot aside), whose last label is not all digits: "300.1.1.1" is a bad IP, not a name.
bool ValidHostName(std::string_view name);

}  // namespace tarnwick::upstream
