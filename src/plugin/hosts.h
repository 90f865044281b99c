// The hosts step: answers A and AAAA queries from hosts files without asking any upstream.
//
// A hosts file holds one rule per line: a domain pattern (optionally with a type prefix "full:",
// "domain:", "regexp:" or "keyword:"; "full" by default), a space, and one or more addresses
// separated by spaces. Only the space character separates; a tab does not.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/chain.h"
#include "core/plugin.h"
#include "core/weak_decode.h"
#include "dns/msg.h"
#include "matcher/domain.h"

namespace tarnwick::plugin::hosts {

// The addresses of one rule, each list in the order written. An IPv4-mapped IPv6 address
// ("::ffff:192.0.2.1") belongs to IPv6. Never changed after parsing.
struct IPs {
  std::vector<boost::asio::ip::address_v4> IPv4;
  std::vector<boost::asio::ip::address_v6> IPv6;
};
using IPsPtr = std::shared_ptr<const IPs>;

// The value parser of hosts rules: the address words of a rule. "invalid ip addr %s, %w" for a
// word that is no address, "no valid ip" for no words at all.
base::Result<IPsPtr> ParseIPs(std::string_view s);

using DomainMatcher = matcher::domain::Matcher<IPsPtr>;

class Hosts {
 public:
  explicit Hosts(std::shared_ptr<DomainMatcher> m) : matcher_(std::move(m)) {}

  struct Addrs {
    std::vector<boost::asio::ip::address_v4> IPv4;
    std::vector<boost::asio::ip::address_v6> IPv6;
  };
  // The matched rule's addresses; both empty when nothing matches or the rule has none.
  Addrs Lookup(std::string_view name) const;
  // A reply for a single IN A or AAAA question the table knows, else null.
  dns::MsgPtr LookupMsg(const dns::Msg& q) const;

  const DomainMatcher& Matcher() const { return *matcher_; }

 private:
  std::shared_ptr<DomainMatcher> matcher_;
};

std::shared_ptr<Hosts> NewHosts(std::shared_ptr<DomainMatcher> m);

struct Args : core::PluginArgs {
  std::vector<std::string> Hosts;  // "ext:" + file reference, or one inline rule

  static const core::FieldTable<Args>& Fields();
  base::Error Decode(const YAML::Node& settings) override { return core::WeakDecode(settings, *this); }
};

class hostsPlugin final : public core::BP, public core::Executable {
 public:
  hostsPlugin(core::BP bp, std::shared_ptr<Hosts> h) : core::BP(std::move(bp)), h_(std::move(h)) {}

  core::asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                          const core::NodePtr& next) override;
  const Hosts& Table() const { return *h_; }

 private:
  std::shared_ptr<Hosts> h_;
};

// Loads args.Hosts into a fresh table; a load error is returned unchanged.
base::Result<std::shared_ptr<hostsPlugin>> newHostsContainer(core::BP bp, const Args& args);

}  // namespace tarnwick::plugin::hosts

namespace tarnwick::plugin {
// Registers the plugin type "hosts". Called once at start-up.
void RegisterHosts();
}  // namespace tarnwick::plugin
