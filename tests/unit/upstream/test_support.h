// Shared helpers of the upstream tests: an io_context run by two threads, a way to run one
// coroutine to its end, and a capture of log lines.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dns/msg.h"
#include "log/log.h"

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
  asio::any_io_executor Ex() { return ioc_.get_executor(); }

  // Runs the coroutine on the pool and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(ioc_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Debug lines of the whole test process go to one file (the same one the transport tests use, so
// that either may set it up first); tests tell their lines apart by a unique logger name.
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture c;
    return c;
  }
  std::vector<std::string> Lines(const std::string& name, std::initializer_list<std::string_view> parts) const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\t" + name + "\t") == std::string::npos) continue;
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != line.npos; })) {
        out.push_back(line);
      }
    }
    return out;
  }
  static std::string UniqueName(std::string_view prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + "_" + std::to_string(++n);
  }

 private:
  LogCapture()
      : path_(std::filesystem::temp_directory_path() / ("transport_test_" + std::to_string(::getpid()) + ".log")) {
    log::SetLevel(log::Level::Debug);
    if (auto e = log::RedirectToFile(path_.string())) throw std::runtime_error(e.Message());
  }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::filesystem::path path_;
};

inline dns::Msg Query(std::string_view name, std::uint16_t qtype = dns::TypeA, std::uint16_t id = 0x1234) {
  return dns::Msg::NewQuery(*dns::Name::FromText(name), qtype, id);
}

}  // namespace tarnwick::testsupport
