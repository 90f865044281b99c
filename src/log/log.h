// The process-wide structured logger.
//
//   log::L().Info("server started");
//   logger.Debug("executing plugin", {log::Stringer("query", qctx), log::String("tag", tag)});
//
// Fields are cheap views; nothing is formatted (and Stringer objects are not rendered) unless the
// entry passes the shared level. A line is: time, level, logger name (when named), caller
// (dir/file.cpp:line), message, and the fields as one JSON object, separated by tabs. Debug, info
// and warn go to the stdout sink, error and fatal to the stderr sink.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::log {

enum class Level : std::int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

struct Field {
  enum class Kind : std::uint8_t { Skip, String, Int, Uint, Bool, Duration, Bytes, Stringer };
  std::string_view key;
  Kind kind = Kind::Skip;
  std::string_view str;
  std::int64_t i = 0;
  std::span<const std::uint8_t> bytes;
  const void* obj = nullptr;
  void (*render)(const void* obj, std::string& out) = nullptr;
};

inline Field String(std::string_view key, std::string_view v) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::String;
  f.str = v;
  return f;
}
inline Field Int(std::string_view key, std::int64_t v) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Int;
  f.i = v;
  return f;
}
inline Field Uint(std::string_view key, std::uint64_t v) {
  Field f = Int(key, static_cast<std::int64_t>(v));
  f.kind = Field::Kind::Uint;
  return f;
}
inline Field Bool(std::string_view key, bool v) {
  Field f = Int(key, v ? 1 : 0);
  f.kind = Field::Kind::Bool;
  return f;
}
// Shown in short form (1.5s, 250ms).
inline Field Duration(std::string_view key, std::chrono::nanoseconds d) {
  Field f = Int(key, d.count());
  f.kind = Field::Kind::Duration;
  return f;
}
// Opaque bytes, shown in base64.
inline Field Bytes(std::string_view key, std::span<const std::uint8_t> b) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Bytes;
  f.bytes = b;
  return f;
}
// The error under the key "error"; an empty error adds no field.
inline Field Err(const base::Error& e) {
  if (!e) return Field{};
  return String("error", e.Message());
}
inline Field NamedErr(std::string_view key, const base::Error& e) {
  if (!e) return Field{};
  return String(key, e.Message());
}
// A value shown through its String() text, rendered only when the entry is written.
template <typename T>
Field Stringer(std::string_view key, const T& obj) {
  Field f;
  f.key = key;
  f.kind = Field::Kind::Stringer;
  f.obj = &obj;
  f.render = [](const void* o, std::string& out) { out += static_cast<const T*>(o)->String(); };
  return f;
}

using Fields = std::initializer_list<Field>;

// A format string that also records where it was written (for the printf-style calls).
template <typename... Args>
struct FormatLoc {
  template <typename S>
  consteval FormatLoc(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;

  // A child named name (joined to the parent's name with a dot when the parent is named).
  Logger Named(std::string_view name) const;
  const std::string& Name() const;
  bool Enabled(Level lv) const;

  void Debug(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Debug)) write(Level::Debug, msg, f, loc);
  }
  void Info(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Info)) write(Level::Info, msg, f, loc);
  }
  void Warn(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Warn)) write(Level::Warn, msg, f, loc);
  }
  void Error(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const {
    if (Enabled(Level::Error)) write(Level::Error, msg, f, loc);
  }
  // Writes and flushes the entry, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg, Fields f = {},
                          std::source_location loc = std::source_location::current()) const;

  // printf-style forms (the formatted logger).
  template <typename... Args>
  void Debugf(FormatLoc<std::type_identity_t<Args>...> f, Args&&... a) const {
    if (Enabled(Level::Debug)) write(Level::Debug, fmt::format(f.fmt, std::forward<Args>(a)...), {}, f.loc);
  }
  template <typename... Args>
  void Infof(FormatLoc<std::type_identity_t<Args>...> f, Args&&... a) const {
    if (Enabled(Level::Info)) write(Level::Info, fmt::format(f.fmt, std::forward<Args>(a)...), {}, f.loc);
  }
  template <typename... Args>
  void Warnf(FormatLoc<std::type_identity_t<Args>...> f, Args&&... a) const {
    if (Enabled(Level::Warn)) write(Level::Warn, fmt::format(f.fmt, std::forward<Args>(a)...), {}, f.loc);
  }
  template <typename... Args>
  void Errorf(FormatLoc<std::type_identity_t<Args>...> f, Args&&... a) const {
    if (Enabled(Level::Error)) write(Level::Error, fmt::format(f.fmt, std::forward<Args>(a)...), {}, f.loc);
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(FormatLoc<std::type_identity_t<Args>...> f, Args&&... a) const {
    Fatal(fmt::format(f.fmt, std::forward<Args>(a)...), {}, f.loc);
  }

  struct Core;

 private:
  explicit Logger(std::shared_ptr<const Core> c) : core_(std::move(c)) {}
  void write(Level lv, std::string_view msg, Fields f, const std::source_location& loc) const;
  std::shared_ptr<const Core> core_;  // null: discard everything
  friend const Logger& L();
};

namespace detail {
// The shared level as its numeric value; read with one relaxed load per entry.
extern std::atomic<std::int8_t> level;
}  // namespace detail

inline bool Logger::Enabled(Level lv) const {
  return core_ != nullptr && static_cast<std::int8_t>(lv) >= detail::level.load(std::memory_order_relaxed);
}

// Bounds the lines of one kind that outsiders can trigger (invalid datagrams, failed queries): at
// most `perSecond` pass in each second, the rest are counted. The first line that passes after some
// were held back carries their number (Suppressed), so a flood costs a few lines a second.
//
//   static log::RateLimit limit;
//   if (std::uint64_t held; logger.Enabled(log::Level::Warn) && limit.Allow(held))
//     logger.Warn("invalid msg", {log::Err(err), log::Suppressed(held)});
class RateLimit {
 public:
  explicit RateLimit(std::uint32_t perSecond = 5) : perSecond_(perSecond) {}
  // Whether a line may be written now; when it may, suppressed is the number held back since the
  // last line that passed.
  bool Allow(std::uint64_t& suppressed);

 private:
  const std::uint32_t perSecond_;
  std::atomic<std::int64_t> second_{0};  // the current window, in seconds of the steady clock
  std::atomic<std::uint32_t> passed_{0};
  std::atomic<std::uint64_t> held_{0};
};

// The count of lines a RateLimit held back, under "suppressed"; none when it is 0.
inline Field Suppressed(std::uint64_t n) {
  if (n == 0) return Field{};
  return Uint("suppressed", n);
}

// Something that takes bytes and can flush them.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  virtual base::Result<std::size_t> Write(std::string_view b) = 0;
  virtual base::Error Sync() = 0;
};
using WriteSyncerPtr = std::shared_ptr<WriteSyncer>;

// A sink whose target is swapped with one atomic pointer store. Writers that loaded the old target
// finish on it: old holders are kept until the sink itself goes away (a sink is replaced a handful
// of times in a process's life, so this costs nothing worth reclaiming).
class AtomicWriteSyncer final : public WriteSyncer {
 public:
  explicit AtomicWriteSyncer(WriteSyncerPtr target);
  AtomicWriteSyncer(const AtomicWriteSyncer&) = delete;
  AtomicWriteSyncer& operator=(const AtomicWriteSyncer&) = delete;

  void Replace(WriteSyncerPtr target);
  base::Result<std::size_t> Write(std::string_view b) override;
  base::Error Sync() override;

 private:
  struct Holder {
    WriteSyncerPtr target;
  };
  std::atomic<const Holder*> cur_;
  std::mutex mu_;  // guards holders_ only; never taken on Write or Sync
  std::vector<std::unique_ptr<const Holder>> holders_;
};
std::unique_ptr<AtomicWriteSyncer> NewAtomicWriteSyncer(WriteSyncerPtr target);

// A target for a file descriptor it does not own. A regular file is written straight away (each
// Write is one write call). Anything else (a pipe, a terminal, a socket) can stall while its reader
// does not read, so its lines go through a bounded queue that one writer thread empties: a Write
// never waits for the reader, and lines that find the queue full are dropped and counted. Sync
// waits, for a few seconds at most, until the queue is empty. Descriptors that lead to the same
// pipe, socket or terminal share one queue.
WriteSyncerPtr NewFdWriteSyncer(int fd);

// Lines that never reached their output since the process started: a write error (closed pipe, full
// disk, closed descriptor) or a full queue. The count is also reported, at most once a minute, in an
// error line "log lines lost" (a warn line when standard error is the output that failed).
std::uint64_t LostLines();

// The two process-wide sinks: debug, info and warn go to the first, error and fatal to the second.
AtomicWriteSyncer& StdoutSink();
AtomicWriteSyncer& StderrSink();

// Go's short text form of a duration: "1.5s", "250ms", "1m0s", "0s".
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

// The root logger (unnamed), writing through the two process-wide sinks.
const Logger& L();
// The root logger's printf-style form; the same object.
inline const Logger& S() { return L(); }
// A child of the root named after a plugin's tag.
inline Logger NewPluginLogger(std::string_view tag) { return L().Named(tag); }

// The shared level (initially info), applied at once to every logger already handed out.
void SetLevel(Level lv);
Level GetLevel();

// Open path for appending (created with mode 0755) and send every later entry of both sinks to it.
// The error names the file and the reason; the caller logs it.
base::Error RedirectToFile(const std::string& path);

// Opens the path of the last RedirectToFile again and writes every later line to the file now at
// that path (after a log rotation moved the old one away). Returns that path, or an empty text when
// no log file was set. When the open fails, lines keep going to the file already open; the error
// names the file and the reason.
base::Result<std::string> ReopenFile();

// Waits, a bounded time, until the lines logged so far have left both process-wide sinks; for the
// moment before the process ends.
void Flush();

// A programming error: logged at fatal level, then the process ends with status 1.
[[noreturn]] inline void Fatal(std::string_view msg, std::source_location loc = std::source_location::current()) {
  L().Fatal(msg, {}, loc);
}

}  // namespace tarnwick::log
