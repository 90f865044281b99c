// Sends one query to every upstream of a group at once and picks one answer: any NOERROR answer,
// and any answer from a trusted upstream, is taken as soon as it arrives; an error answer from an
// untrusted upstream is only held back as a last resort.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "core/context.h"
#include "dns/msg.h"
#include "log/log.h"

namespace tarnwick::upstream::bundled {

namespace asio = boost::asio;

// One member of a group, as the bundle sees it.
class Member {
 public:
  virtual ~Member() = default;
  // The address as configured; used in log lines.
  virtual const std::string& Address() const = 0;
  virtual asio::awaitable<base::Result<dns::MsgPtr>> Exchange(const base::CancellationPtr& ctx, const dns::Msg& q) = 0;
  // Whether any response from this upstream is acceptable.
  virtual bool Trusted() const = 0;
};
using MemberPtr = std::shared_ptr<Member>;

class BundledUpstream {
 public:
  // us must not be empty (fatal "us must contain at least one Upstream").
  BundledUpstream(std::vector<MemberPtr> us, log::Logger logger);

  // Reads qctx's query and changes nothing in qctx.
  asio::awaitable<base::Result<dns::MsgPtr>> ExchangeParallel(const base::CancellationPtr& ctx, core::Context& qctx);

  const std::vector<MemberPtr>& Upstreams() const { return us_; }

 private:
  asio::awaitable<base::Result<dns::MsgPtr>> exchangeParallel(const base::CancellationPtr& ctx, core::Context& qctx);

  std::vector<MemberPtr> us_;
  log::Logger logger_;
};

std::shared_ptr<BundledUpstream> NewBundledUpstream(std::vector<MemberPtr> us, log::Logger logger = {});

}  // namespace tarnwick::upstream::bundled
