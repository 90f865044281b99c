// The Server's bookkeeping (what is being served, and closing it all) and the log lines its UDP
// and TCP sides share; the serving itself is in udp_server.cpp and tcp_server.cpp.
#include "server/server.h"

#include <string>
#include <vector>

#include "server/serve_shared.h"
#include "util/spawn.h"

namespace tarnwick::server {

namespace detail {

void logInvalidMsg(const log::Logger& logger, const base::Error& err, std::span<const std::uint8_t> msg) {
  static log::RateLimit limit;
  // The level is tested first, so a logger with Warn off never reaches the limit, which is one
  // static shared by every caller in the process.
  if (std::uint64_t held; logger.Enabled(log::Level::Warn) && limit.Allow(held)) {
    logger.Warn("invalid msg",
                {log::Err(err), logger.Enabled(log::Level::Debug) ? log::Bytes("msg", msg) : log::Field{},
                 log::Suppressed(held)});
  }
}

void logHandlerErr(const log::Logger& logger, const base::Error& err) {
  static log::RateLimit limit;
  if (std::uint64_t held; logger.Enabled(log::Level::Warn) && limit.Allow(held)) {
    logger.Warn("handler err", {log::Err(err), log::Suppressed(held)});
  }
}

void logQueryException(const log::Logger& logger, const dns::Msg* q, const std::optional<asio::ip::address>& client) {
  static log::RateLimit limit;
  std::uint64_t held = 0;
  if (!logger.Enabled(log::Level::Error) || !limit.Allow(held)) return;
  const std::string what = util::CurrentExceptionText();
  std::string query;
  if (q && !q->question.empty()) {
    const dns::Question& question = q->question.front();
    question.name.AppendString(query);
    query.push_back(' ');
    // A null name means the type has none here, so its number is written instead: a nameless type
    // 65280 gives the query's name, a space and "65280".
    if (const char* t = dns::TypeToString(question.qtype)) {
      query.append(t);
    } else {
      query.append(std::to_string(question.qtype));
    }
  }
  const std::string from = client ? client->to_string() : std::string();
  logger.Error("query task failed",
               {log::String("error", what), query.empty() ? log::Field{} : log::String("query", query),
                from.empty() ? log::Field{} : log::String("client", from), log::Suppressed(held)});
}

}  // namespace detail

const base::Error& ErrServerClosed() { return base::Sentinel<"server closed">(); }

bool Server::Closed() const {
  std::lock_guard lk(m);
  return closed;
}

// Setting closed and copying the set under one lock leaves no gap: a closer is either in the copy
// or refused by trackCloser. The closing runs after the lock is released, so a trackCloser call
// made meanwhile is not blocked, and the copied pointers keep each closer alive even if it is
// erased from the set.
void Server::Close() {
  std::vector<std::shared_ptr<closer>> cs;
  {
    std::lock_guard lk(m);
    closed = true;
    cs.assign(listenerTracker.begin(), listenerTracker.end());
  }
  for (auto& c : cs) c->Close();
}

// False comes only from adding after Close(): c is then not in the set, and Close() will not reach
// it. Removing works after closing too, and does nothing when c is absent.
bool Server::trackCloser(const std::shared_ptr<closer>& c, bool add) {
  std::lock_guard lk(m);
  if (add) {
    if (closed) return false;
    listenerTracker.insert(c);
  } else {
    listenerTracker.erase(c);
  }
  return true;
}

}  // namespace tarnwick::server
