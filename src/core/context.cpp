/*
 * Builds, copies and renders the per-query record. NewContext takes over the caller's message as
 * the working query, keeps a separate copy as the original and numbers the record from a
 * process-wide counter. CopyTo carries that number along, so a copy logs under the same id as its
 * source.
 */
#include "core/context.h"

#include <fmt/format.h>

#include <iterator>

namespace tarnwick::core {

namespace {
// The process-wide query number; unsigned arithmetic wraps to 0 after 4294967295.
std::atomic<std::uint32_t> query_counter{0};

std::shared_ptr<dns::Msg> deepCopy(const dns::Msg& m) {
  return std::allocate_shared<dns::Msg>(base::Recycling<dns::Msg>{}, m);
}
}  // namespace

std::string StatusString(ContextStatus s) {
  switch (s) {
    case ContextStatus::WaitingResponse:
      return "waiting response";
    case ContextStatus::Responded:
      return "responded";
    case ContextStatus::ServerFailed:
      return "server failed";
    case ContextStatus::Dropped:
      return "dropped";
    case ContextStatus::Rejected:
      return "rejected";
  }
  return std::to_string(static_cast<unsigned>(s));
}

const RequestMetaPtr& EmptyRequestMeta() {
  static const RequestMetaPtr empty = std::make_shared<const RequestMeta>();
  return empty;
}

std::unique_ptr<Context> Context::NewContext(dns::MsgPtr q, RequestMetaPtr meta) {
  if (!q) log::Fatal("handler: query msg is nil");
  auto c = std::make_unique<Context>();
  c->start_ = std::chrono::system_clock::now();
  // Copied before q is moved from on the next line; later changes through q_ then leave the
  // original as it arrived.
  c->original_ = deepCopy(*q);
  c->q_ = std::move(q);
  // fetch_add returns the old value, so the first query gets 1.
  c->id_ = query_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // ReqMeta() dereferences meta_ unchecked, so it must not be left null here.
  c->meta_ = meta ? std::move(meta) : EmptyRequestMeta();
  return c;
}

void Context::AddMark(std::uint32_t m) {
  // The set is made on the first mark; HasMark reads a null set as no marks.
  if (!marks_) marks_ = std::make_unique<std::set<std::uint32_t>>();
  marks_->insert(m);
}

bool Context::HasMark(std::uint32_t m) const { return marks_ && marks_->contains(m); }

std::unique_ptr<Context> Context::Copy() const {
  auto c = std::make_unique<Context>();
  CopyTo(*c);
  return c;
}

Context& Context::CopyTo(Context& dst) const {
  if (&dst == this) return dst;
  dst.start_ = start_;
  // Duplicated so that editing one context's query does not show in the other; original_ and meta_
  // point to const data and are shared.
  dst.q_ = q_ ? deepCopy(*q_) : nullptr;
  dst.original_ = original_;
  dst.meta_ = meta_;
  dst.id_ = id_;
  dst.status_ = status_;
  dst.answeredBy_ = answeredBy_;
  if (r_) dst.r_ = deepCopy(*r_);
  return dst;
}

void Context::MoveFrom(Context&& other) {
  if (&other == this) return;
  *this = std::move(other);
}

std::string Context::String() const {
  std::string out;
  if (q_ && !q_->question.empty()) {
    const dns::Question& question = q_->question.front();
    question.name.AppendString(out);
    out.push_back(' ');
    if (const char* c = dns::ClassToString(question.qclass)) {
      out.append(c);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", question.qclass);
    }
    out.push_back(' ');
    if (const char* t = dns::TypeToString(question.qtype)) {
      out.append(t);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", question.qtype);
    }
  } else {
    out.append("empty question");
  }
  // The message's own id comes first, then the process-wide one. With no query, id 12 and no
  // client address the result is "empty question 0 12 unknown client".
  fmt::format_to(std::back_inserter(out), " {} {} ", q_ ? q_->hdr.id : 0, id_);
  if (meta_ && meta_->ClientIP) {
    const auto& ip = *meta_->ClientIP;
    // An IPv4 client seen through a dual-stack socket is shown as the IPv4 address it is.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      out.append(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string());
    } else {
      out.append(ip.to_string());
    }
  } else {
    out.append("unknown client");
  }
  return out;
}

}  // namespace tarnwick::core
