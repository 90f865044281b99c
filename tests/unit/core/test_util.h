// Helpers for tests that run steps and matchers: a synchronous runner and recording steps.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/chain.h"
#include "core/context.h"
#include "dns/msg.h"

namespace tarnwick::testutil {

namespace asio = boost::asio;

// Runs one awaitable to completion on a private io_context.
template <typename T>
T RunSync(asio::awaitable<T> aw) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return f.get();
}

inline dns::MsgPtr Query(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0) {
  auto n = dns::Name::FromText(name);
  EXPECT_TRUE(n) << name;
  return std::make_shared<dns::Msg>(dns::Msg::NewQuery(n ? *n : dns::Name(), qtype, id));
}

inline std::unique_ptr<core::Context> NewQueryContext(std::string_view name = "a.test.",
                                                      std::uint16_t qtype = dns::TypeA) {
  return core::Context::NewContext(Query(name, qtype), nullptr);
}

// Appends its name to a shared trace; continues the chain unless told to stop, fails when given
// an error.
class Step : public core::Executable {
 public:
  Step(std::string name, std::shared_ptr<std::vector<std::string>> trace, bool stop = false, base::Error fail = {})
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

}  // namespace tarnwick::testutil
