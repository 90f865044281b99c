// Two ways to read what the code under test logged.
//
// LogCapture: every line of the whole test process goes to one file at debug level, for the life
// of the process; a test tells its own lines apart by a unique logger name. For code that makes
// its logger from a name the test passes in (upstreams, the Redis client, plugins).
//
// LogLines: while it lives, the stdout sink's lines (debug, info, warn) are kept in memory, then
// the sink and the level are put back. For code that logs through the default logger.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace tarnwick::testsupport {

class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture c;
    return c;
  }
  // Lines of the logger called name that contain every one of parts.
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

class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()), prev_(log::GetLevel()) {
    log::StdoutSink().Replace(sink_);
    log::SetLevel(log::Level::Debug);
  }
  ~LogLines() {
    log::SetLevel(prev_);
    log::StdoutSink().Replace(log::NewFdWriteSyncer(1));
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Lines that contain every one of parts.
  std::vector<std::string> With(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lk(sink_->mu);
    std::vector<std::string> out;
    for (const auto& l : sink_->lines) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  struct Sink : log::WriteSyncer {
    base::Result<std::size_t> Write(std::string_view b) override {
      std::lock_guard lk(mu);
      lines.emplace_back(b);
      return b.size();
    }
    base::Error Sync() override { return {}; }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  log::Level prev_;
};

}  // namespace tarnwick::testsupport
