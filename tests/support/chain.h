// Chain steps and matchers for tests of the chain and of what runs in it: a step that records
// its name, a matcher with a fixed answer, and a query context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain.h"
#include "core/context.h"
#include "support/query.h"
#include "support/run.h"

namespace tarnwick::testsupport {

inline std::unique_ptr<core::Context> NewQueryContext(std::string_view name = "a.test.",
                                                      std::uint16_t qtype = dns::TypeA) {
  return core::Context::NewContext(SharedQuery(name, qtype), nullptr);
}

// Appends its name to a shared trace; continues the chain unless told to stop, fails when given
// an error.
class TraceStep : public core::Executable {
 public:
  TraceStep(std::string name, std::shared_ptr<std::vector<std::string>> trace, bool stop = false, base::Error fail = {})
      : name_(std::move(name)), trace_(std::move(trace)), stop_(stop), fail_(std::move(fail)) {}

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                    const core::NodePtr& next) override {
    trace_->push_back(name_);
    if (fail_) co_return fail_;
    if (stop_) co_return base::Error{};
    co_return co_await core::ExecChainNode(ctx, qctx, next);
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> trace_;
  bool stop_;
  base::Error fail_;
};

using Trace = std::shared_ptr<std::vector<std::string>>;
inline Trace NewTrace() { return std::make_shared<std::vector<std::string>>(); }

// Answers a fixed result, counting how often it was asked.
class FixedMatcher : public core::Matcher {
 public:
  explicit FixedMatcher(base::Result<bool> r) : r_(std::move(r)) {}
  asio::awaitable<base::Result<bool>> Match(const base::CancellationPtr&, core::Context&) override {
    ++calls;
    co_return r_;
  }
  int calls = 0;

 private:
  base::Result<bool> r_;
};

}  // namespace tarnwick::testsupport
