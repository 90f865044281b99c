/*
 * Turns hosts rules into a lookup table and answers queries from it. newHostsContainer loads the
 * rules into a matcher, with ParseIPs making the address part of a rule into a shared constant
 * value. Exec asks LookupMsg for a reply and either ends the chain with it or hands the query to
 * the next step. The table is filled and prepared before the step is created, and the lookups here
 * just read it.
 */
#include "plugin/hosts.h"

#include <boost/asio/ip/address.hpp>

#include "dns/ttl.h"
#include "matcher/domain_load.h"
#include "matcher/msg_matcher.h"
#include "util/util.h"

namespace tarnwick::plugin::hosts {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

// In seconds, for each address record made here, since a hosts rule has no place for a TTL.
constexpr std::uint32_t kHostsTTL = 3600;

// The result is a view into s and lives no longer than its text. For " a " the first and last kept
// positions are both 1, so the length is 1 - 1 + 1 = 1.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  // Blank input has to leave here, as substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<IPsPtr> ParseIPs(std::string_view s) {
  auto ips = std::make_shared<IPs>();
  for (std::string_view word : util::SplitLine(s)) {
    // Only spaces split words, so a tab or carriage return can cling to one. It is dropped at the
    // ends, but a tab between two addresses stays inside the word and makes it invalid.
    word = trimSpace(word);
    boost::system::error_code ec;
    // Dotted-decimal IPv4 (no leading zeros) or RFC 4291 IPv6 with an optional zone, which is
    // accepted and not used.
    const auto a = asio::ip::make_address(std::string(word), ec);
    if (ec) return base::Fail(base::Wrapf(Error::New("invalid IP address syntax"), "invalid ip addr {}, ", word));
    if (a.is_v4()) {
      ips->IPv4.push_back(a.to_v4());
    } else {
      auto v6 = a.to_v6();
      v6.scope_id(0);
      ips->IPv6.push_back(v6);
    }
  }
  if (ips->IPv4.empty() && ips->IPv6.empty()) return base::Fail(Error::New("no valid ip"));
  return IPsPtr(std::move(ips));
}

Hosts::Addrs Hosts::Lookup(std::string_view name) const {
  const IPsPtr* v = matcher_->Match(name);
  // v is null when no rule matches, *v when the matched rule carries no value.
  if (!v || !*v) return {};
  return Addrs{(*v)->IPv4, (*v)->IPv6};
}

// Null means the table has no say and the query should go on, unlike a reply without answers,
// which settles it.
dns::MsgPtr Hosts::LookupMsg(const dns::Msg& q) const {
  if (q.question.size() != 1) return nullptr;
  const dns::Question& question = q.question[0];
  if (question.qclass != dns::ClassINET) return nullptr;
  if (question.qtype != dns::TypeA && question.qtype != dns::TypeAAAA) return nullptr;

  // The matchers normalise the name themselves; the presentation form keeps the query's case.
  char buf[matcher::msg_matcher::kMaxNameText];
  const IPsPtr* v = matcher_->Match(matcher::msg_matcher::NameText(question.name, buf));
  if (!v || !*v || ((*v)->IPv4.empty() && (*v)->IPv6.empty())) return nullptr;
  const IPs& ips = **v;

  auto r = std::make_shared<dns::Msg>();
  r->SetReply(q);
  r->hdr.recursion_available = true;
  if (question.qtype == dns::TypeA) {
    for (const auto& a : ips.IPv4) r->Answer().push_back(dns::NewA(question.name, kHostsTTL, a.to_bytes()));
  } else {
    for (const auto& a : ips.IPv6) r->Answer().push_back(dns::NewAAAA(question.name, kHostsTTL, a.to_bytes()));
  }
  // A name with addresses of the other family only: NOERROR without data.
  if (r->Answer().empty()) r->Ns().push_back(dns::FakeSOA(question.name));
  return r;
}

std::shared_ptr<Hosts> NewHosts(std::shared_ptr<DomainMatcher> m) { return std::make_shared<Hosts>(std::move(m)); }

const core::FieldTable<Args>& Args::Fields() {
  static const core::FieldTable<Args> t{
      {"hosts", &Args::Hosts},
  };
  return t;
}

core::asio::awaitable<base::Error> hostsPlugin::Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                                     const core::NodePtr& next) {
  // No wait here: the next step's awaitable (or a completed one) is handed through, no frame.
  dns::MsgPtr r = h_->LookupMsg(*qctx.Q());
  if (!r) return core::ExecChainNode(ctx, qctx, next);
  // On a hit next is not run, so later steps do not see the query.
  qctx.SetResponse(std::move(r), core::ContextStatus::Responded, core::AnsweredBy::Hosts);
  return core::Completed();
}

Result<std::shared_ptr<hostsPlugin>> newHostsContainer(core::BP bp, const Args& args) {
  auto m = matcher::domain::NewMixMatcher<IPsPtr>();
  m->SetDefaultMatcher("full");
  const matcher::domain::ProcessAttrFunc<IPsPtr> parse = ParseIPs;
  if (auto err = matcher::domain::BatchLoad<IPsPtr>(*m, args.Hosts, parse)) return base::Fail(err);
  // Comes after the last rule is added and before the first lookup.
  m->Prepare();
  return std::make_shared<hostsPlugin>(std::move(bp), NewHosts(std::move(m)));
}

}  // namespace tarnwick::plugin::hosts

namespace tarnwick::plugin {

void RegisterHosts() {
  core::RegInitFunc(
      "hosts",
      [](core::BP bp, const core::PluginArgsPtr& a) -> base::Result<core::PluginPtr> {
        hosts::Args args;
        // Without a settings record args keeps its defaults, which means no rules.
        if (a) {
          auto* typed = dynamic_cast<const hosts::Args*>(a.get());
          if (!typed) return base::Fail(base::Error::New("hosts: unexpected settings record"));
          args = *typed;
        }
        auto p = hosts::newHostsContainer(std::move(bp), args);
        if (!p) return base::Fail(p.error());
        return core::PluginPtr(*p);
      },
      [] { return std::make_shared<hosts::Args>(); });
}

}  // namespace tarnwick::plugin
