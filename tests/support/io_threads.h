// An io_context run by a few threads of its own, for tests of code that serves several threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "support/run.h"

namespace tarnwick::testsupport {

namespace asio = boost::asio;

class IOThreads {
 public:
  explicit IOThreads(int n = 2) : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IOThreads() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  IOThreads(const IOThreads&) = delete;
  IOThreads& operator=(const IOThreads&) = delete;

  asio::any_io_executor Ex() { return ioc_.get_executor(); }

  // Runs the coroutine on the threads and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return RunOn(ioc_, std::move(a));
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::testsupport
