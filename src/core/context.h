// The per-query record that travels through the processing chain.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/recycle.h"
#include "core/counters.h"
#include "dns/msg.h"
#include "log/log.h"

namespace tarnwick::core {

namespace asio = boost::asio;

enum class ContextStatus : std::uint8_t {
  WaitingResponse = 0,
  Responded = 1,
  ServerFailed = 2,
  Dropped = 3,
  Rejected = 4,
};
// "waiting response", "responded", ...; any other value in decimal.
std::string StatusString(ContextStatus s);

// The client's metadata, fixed when the query arrives.
struct RequestMeta {
  std::optional<boost::asio::ip::address> ClientIP;
  bool FromUDP = false;
};
using RequestMetaPtr = std::shared_ptr<const RequestMeta>;
// The shared empty metadata (no address, not UDP).
const RequestMetaPtr& EmptyRequestMeta();

class Context final {
 public:
  // q must not be null (fatal "handler: query msg is nil"); a null meta becomes EmptyRequestMeta().
  static std::unique_ptr<Context> NewContext(dns::MsgPtr q, RequestMetaPtr meta);

  const dns::MsgPtr& Q() const { return q_; }
  const std::shared_ptr<const dns::Msg>& OriginalQuery() const { return original_; }
  const RequestMeta& ReqMeta() const { return *meta_; }
  const RequestMetaPtr& ReqMetaPtr() const { return meta_; }
  const dns::MsgPtr& R() const { return r_; }
  ContextStatus Status() const { return status_; }
  std::uint32_t Id() const { return id_; }
  std::chrono::system_clock::time_point StartTime() const { return start_; }

  // by says which step made r, for the handler's count of who answered; a response set without
  // it (cleared, or made by a step that does not say) counts as made by none.
  void SetResponse(dns::MsgPtr r, ContextStatus s, AnsweredBy by = AnsweredBy::None) {
    r_ = std::move(r);
    status_ = s;
    answeredBy_ = by;
  }
  AnsweredBy AnsweredByStep() const { return answeredBy_; }
  void AddMark(std::uint32_t m);
  bool HasMark(std::uint32_t m) const;

  std::unique_ptr<Context> Copy() const;
  Context& CopyTo(Context& dst) const;
  // Replaces everything, marks included, with other's content (the winner of a race).
  void MoveFrom(Context&& other);

  // "a.test. IN A 4660 12 192.0.2.10"
  std::string String() const;
  // The "query" log field, rendered only when the entry is written.
  log::Field InfoField() const { return log::Stringer("query", *this); }

  Context() = default;

  // Every query makes one and frees it when answered. (Final, so a request is always one Context.)
  static void* operator new(std::size_t) { return base::Recycling<Context>{}.allocate(1); }
  static void operator delete(void* p) { base::Recycling<Context>{}.deallocate(static_cast<Context*>(p), 1); }

 private:
  std::chrono::system_clock::time_point start_;
  dns::MsgPtr q_;
  std::shared_ptr<const dns::Msg> original_;
  std::uint32_t id_ = 0;
  RequestMetaPtr meta_ = EmptyRequestMeta();
  ContextStatus status_ = ContextStatus::WaitingResponse;
  AnsweredBy answeredBy_ = AnsweredBy::None;
  dns::MsgPtr r_;
  std::unique_ptr<std::set<std::uint32_t>> marks_;
};

}  // namespace tarnwick::core
