#include "log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

namespace tarnwick::log {

namespace detail {
// Initialised at compile time, so it already holds Info if a static constructor logs. Relaxed
// access is enough because no other data is published through it.
std::atomic<std::int8_t> level{static_cast<std::int8_t>(Level::Info)};
}  // namespace detail

// Shared read-only between copies of a logger; a new name means a new Core, so no lock is needed.
struct Logger::Core {
  std::string name;
};

// ---- sinks ----

AtomicWriteSyncer::AtomicWriteSyncer(WriteSyncerPtr target) {
  // The raw pointer stays valid after the move below: moving a unique_ptr, or growing the vector,
  // does not move the Holder itself.
  auto h = std::make_unique<const Holder>(Holder{std::move(target)});
  cur_.store(h.get(), std::memory_order_release);
  holders_.push_back(std::move(h));
}

void AtomicWriteSyncer::Replace(WriteSyncerPtr target) {
  auto h = std::make_unique<const Holder>(Holder{std::move(target)});
  const Holder* raw = h.get();
  {
    std::lock_guard lk(mu_);
    // The new holder is owned before it is published. If push_back throws, cur_ still points at
    // the old target.
    holders_.push_back(std::move(h));
  }
  // Pairs with the acquire loads in Write and Sync: a thread that sees the new pointer also sees
  // the target stored in it.
  cur_.store(raw, std::memory_order_release);
}

base::Result<std::size_t> AtomicWriteSyncer::Write(std::string_view b) {
  return cur_.load(std::memory_order_acquire)->target->Write(b);
}

base::Error AtomicWriteSyncer::Sync() { return cur_.load(std::memory_order_acquire)->target->Sync(); }

std::unique_ptr<AtomicWriteSyncer> NewAtomicWriteSyncer(WriteSyncerPtr target) {
  return std::make_unique<AtomicWriteSyncer>(std::move(target));
}

namespace {

base::Error errnoError(int err) { return base::Error::FromCode(std::error_code(err, std::system_category())); }

std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- lines lost ----

// A failing output must not end the process or fill the other output with one line per lost
// line, so losses are counted here and reported through the logger itself at most once a minute.
std::atomic<std::uint64_t> lostTotal{0};
std::atomic<std::uint64_t> lostUnreported{0};
std::atomic<int> lostErrno{0};  // the last reason: an errno value, or 0 for a full queue
std::atomic<bool> lostOnStderr{false};
std::atomic<std::int64_t> nextLostReport{0};  // in seconds of the steady clock
constexpr std::int64_t kLostReportEvery = 60;

// unwritten is what did not reach the output; a line cut short counts as lost.
void noteLost(std::string_view unwritten, int err, int fd) {
  const auto lines = std::max<std::uint64_t>(1, std::count(unwritten.begin(), unwritten.end(), '\n'));
  lostTotal.fetch_add(lines, std::memory_order_relaxed);
  lostErrno.store(err, std::memory_order_relaxed);
  lostOnStderr.store(fd == STDERR_FILENO, std::memory_order_relaxed);
  lostUnreported.fetch_add(lines, std::memory_order_relaxed);
}

// Called after every write to an output, so the count goes out once the gate opens even when the
// failures have stopped. The gate moves before the line is written: a report that fails itself
// only adds to the count.
void reportLost() {
  if (lostUnreported.load(std::memory_order_relaxed) == 0) return;
  const std::int64_t now = steadySeconds();
  std::int64_t next = nextLostReport.load(std::memory_order_relaxed);
  if (now < next || !nextLostReport.compare_exchange_strong(next, now + kLostReportEvery)) return;
  const std::uint64_t n = lostUnreported.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  const int err = lostErrno.load(std::memory_order_relaxed);
  const std::string why =
      err != 0 ? std::error_code(err, std::system_category()).message() : "the output does not keep up";
  // The error level goes to standard error; when that is what failed, try standard output.
  if (lostOnStderr.load(std::memory_order_relaxed)) {
    L().Warn("log lines lost", {Uint("lines", n), String("error", why)});
  } else {
    L().Error("log lines lost", {Uint("lines", n), String("error", why)});
  }
}

// Writes all of b, normally in one write call; only a short write (a full pipe, a signal) makes it
// loop over the rest. What an error leaves unwritten is counted as lost.
base::Result<std::size_t> writeAll(int fd, std::string_view b) {
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      noteLost(b.substr(done), err, fd);
      return base::Fail(errnoError(err));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

class FdWriteSyncer final : public WriteSyncer {
 public:
  explicit FdWriteSyncer(int fd) : fd_(fd) {}
  base::Result<std::size_t> Write(std::string_view b) override {
    auto r = writeAll(fd_, b);
    reportLost();
    return r;
  }
  // Nothing is buffered in user space, and terminals and pipes cannot be fsynced.
  base::Error Sync() override { return {}; }

 private:
  int fd_;
};

// The log file: one mutex over every write and flush, so that lines from the two sinks never
// interleave once both point here. Reopen swaps the descriptor under the same mutex.
class LockedFile final : public WriteSyncer {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  ~LockedFile() override { ::close(fd_); }
  base::Result<std::size_t> Write(std::string_view b) override {
    base::Result<std::size_t> r;
    {
      std::lock_guard lk(mu_);
      r = writeAll(fd_, b);
    }
    // Outside the mutex: the report may be written to this very file.
    reportLost();
    return r;
  }
  base::Error Sync() override {
    std::lock_guard lk(mu_);
    if (::fsync(fd_) != 0) return errnoError(errno);
    return {};
  }
  void Reopen(int fd) {
    int old;
    {
      std::lock_guard lk(mu_);
      old = fd_;
      fd_ = fd;
    }
    ::close(old);
  }

 private:
  std::mutex mu_;
  int fd_;
};

bool inForkedChild();

// ---- the queue in front of an output that can stall ----
//
// A write to a pipe, a terminal or a socket blocks for as long as its reader does not read (a
// paused terminal, a pipe nobody drains), and a log call that blocks would stall its serving thread
// and every query on it. Non-blocking writes would need O_NONBLOCK, which changes the open file
// description shared with other processes (the shell's terminal) and tears lines that do not fit.
// So a caller only appends its formatted line to a buffer, under a mutex never held across I/O,
// and one writer thread per output writes the buffer out, many lines per write call. The buffer is
// bounded: while the reader stalls, further lines are dropped and counted instead of held. A
// regular file never waits for a reader, so it is written directly (see NewFdWriteSyncer).
class Queued final : public WriteSyncer {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable wake;     // the writer waits here for lines
    std::condition_variable drained;  // Sync waits here for the writer
    std::string pending;
    bool running = false;  // a writer thread exists
    bool idle = false;     // it waits for lines and must be woken
    bool busy = false;     // it is writing a batch
  };

  // Far more than a burst of lines needs while the reader keeps up, and little memory when it does
  // not.
  static constexpr std::size_t kMaxBytes = 4 << 20;
  // The writer gives back a larger buffer once it has written it.
  static constexpr std::size_t kKeepBytes = 64 << 10;
  // How long the writer lets lines gather once woken; what a reader sees may be this late.
  static constexpr auto kLinger = std::chrono::milliseconds(1);
  // Sync (and so Fatal) waits no longer than this for a stalled reader.
  static constexpr auto kSyncWait = std::chrono::seconds(2);

  // fd is the output's descriptor when it is one of the standard ones, for the loss report.
  Queued(WriteSyncerPtr target, int fd, dev_t dev = 0, ino_t ino = 0)
      : target_(std::move(target)), fd_(fd), dev_(dev), ino_(ino), st_(new State) {}

  base::Result<std::size_t> Write(std::string_view b) override {
    if (inForkedChild()) return target_->Write(b);
    State& s = *st_;
    bool wake = false;
    bool direct = false;
    {
      std::lock_guard lk(s.mu);
      if (!s.pending.empty() && s.pending.size() + b.size() > kMaxBytes) {
        noteLost(b, 0, fd_);
      } else if (!s.running && !(s.running = startWriter())) {
        direct = true;
      } else {
        s.pending.append(b);
        wake = s.idle;
        s.idle = false;
      }
    }
    if (direct) return target_->Write(b);  // no thread could be started: better late than lost
    if (wake) s.wake.notify_one();
    reportLost();
    return b.size();
  }

  base::Error Sync() override {
    if (inForkedChild()) return target_->Sync();
    State& s = *st_;
    {
      std::unique_lock lk(s.mu);
      s.drained.wait_for(lk, kSyncWait, [&] { return s.pending.empty() && !s.busy; });
    }
    return target_->Sync();
  }

  // Whether this queue writes to the pipe, socket or terminal a descriptor leads to. Standard
  // output and error that lead to one place (`2>&1 | reader`, a service's journal socket) share one
  // queue and one writer: two writers' batches could interleave in the middle of a line.
  bool Is(dev_t dev, ino_t ino) const { return fd_ >= 0 && dev == dev_ && ino == ino_; }

 private:
  // The writer blocks every signal, so that none is ever delivered to it (and a write to a closed
  // pipe fails with EPIPE even where SIGPIPE is not ignored).
  bool startWriter() {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    bool ok = true;
    try {
      std::thread([s = st_, t = target_.get()] { drain(*s, *t); }).detach();
    } catch (const std::system_error&) {
      ok = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  static void drain(State& s, WriteSyncer& target) {
    std::string out;
    for (;;) {
      {
        std::unique_lock lk(s.mu);
        s.busy = false;
        if (s.pending.empty()) {
          s.drained.notify_all();
          s.idle = true;
          s.wake.wait(lk, [&] { return !s.pending.empty(); });
          s.idle = false;
          // Let a burst gather for a moment: one write and no wake-up per line.
          lk.unlock();
          std::this_thread::sleep_for(kLinger);
          lk.lock();
        }
        out.swap(s.pending);
        s.busy = true;
      }
      (void)target.Write(out);  // a failure is counted by the target
      out.clear();
      if (out.capacity() > kKeepBytes) std::string().swap(out);
    }
  }

  const WriteSyncerPtr target_;  // kept for good: a writer thread may use it at any time
  const int fd_;
  const dev_t dev_;
  const ino_t ino_;
  State* const st_;  // never freed, for the same reason
};

// Every queue ever made. Never destroyed: writer threads run until the process ends.
struct Queues {
  std::mutex mu;
  std::vector<std::shared_ptr<Queued>> all;
};
Queues& queues() {
  static Queues* q = new Queues;
  return *q;
}

// A child forked without exec (a death test; the forwarder itself only forks to exec) has only
// the thread that forked: the writer threads are gone, and starting threads after a fork is not
// safe. It writes every line directly, and leaves what the parent had queued to the parent.
std::atomic<bool> forkedChild{false};
void lockForFork() { queues().mu.lock(); }
void unlockInParent() { queues().mu.unlock(); }
void unlockInChild() {
  forkedChild.store(true, std::memory_order_relaxed);
  queues().mu.unlock();
}
[[maybe_unused]] const int forkHandlers = ::pthread_atfork(lockForFork, unlockInParent, unlockInChild);

bool inForkedChild() { return forkedChild.load(std::memory_order_relaxed); }

std::shared_ptr<Queued> newQueued(WriteSyncerPtr target, int fd, dev_t dev = 0, ino_t ino = 0) {
  auto q = std::make_shared<Queued>(std::move(target), fd, dev, ino);
  std::lock_guard lk(queues().mu);
  queues().all.push_back(q);
  return q;
}

// The log file last set, for ReopenFile.
struct LogFile {
  std::mutex mu;
  std::string path;
  std::shared_ptr<LockedFile> file;
};
LogFile& logFile() {
  static LogFile* f = new LogFile;
  return *f;
}

base::Result<int> openLogFile(const std::string& path) {
  // O_NONBLOCK: a FIFO with no reader fails at once (ENXIO) instead of holding start-up or the
  // signal thread in open; the descriptor is made blocking again for the writes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0755);
  if (fd < 0) {
    int err = errno;
    return base::Fail(base::Error::FromCode(std::error_code(err, std::system_category()),
                                            fmt::format("open {}: {}", path, std::strerror(err))));
  }
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

WriteSyncerPtr NewFdWriteSyncer(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || inForkedChild()) return std::make_shared<FdWriteSyncer>(fd);
  {
    std::lock_guard lk(queues().mu);
    for (auto& q : queues().all) {
      if (q->Is(st.st_dev, st.st_ino)) return q;
    }
  }
  return newQueued(std::make_shared<FdWriteSyncer>(fd), fd, st.st_dev, st.st_ino);
}

std::uint64_t LostLines() { return lostTotal.load(std::memory_order_relaxed); }

// Never destroyed: other threads may still log while static destructors run at exit.
AtomicWriteSyncer& StdoutSink() {
  static AtomicWriteSyncer* s = new AtomicWriteSyncer(NewFdWriteSyncer(STDOUT_FILENO));
  return *s;
}
AtomicWriteSyncer& StderrSink() {
  static AtomicWriteSyncer* s = new AtomicWriteSyncer(NewFdWriteSyncer(STDERR_FILENO));
  return *s;
}

base::Error RedirectToFile(const std::string& path) {
  auto fd = openLogFile(path);
  if (!fd) return fd.error();
  auto file = std::make_shared<LockedFile>(*fd);
  WriteSyncerPtr target = file;
  // A FIFO or a device given as the log file can stall like standard output can.
  if (struct stat st; ::fstat(*fd, &st) == 0 && !S_ISREG(st.st_mode) && !inForkedChild()) {
    target = newQueued(file, -1);
  }
  {
    std::lock_guard lk(logFile().mu);
    logFile().path = path;
    logFile().file = file;
  }
  StdoutSink().Replace(target);
  StderrSink().Replace(target);
  return {};
}

base::Result<std::string> ReopenFile() {
  LogFile& lf = logFile();
  std::lock_guard lk(lf.mu);
  if (!lf.file) return std::string();
  auto fd = openLogFile(lf.path);
  if (!fd) return base::Fail(fd.error());
  lf.file->Reopen(*fd);
  return lf.path;
}

void Flush() {
  (void)StderrSink().Sync();
  (void)StdoutSink().Sync();
}

// ---- level ----

void SetLevel(Level lv) { detail::level.store(static_cast<std::int8_t>(lv), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(detail::level.load(std::memory_order_relaxed)); }

// ---- encoding ----

namespace {

std::string_view levelName(Level lv) {
  switch (lv) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only by a number cast to Level that matches no enumerator.
  return "unknown";
}

// Needs v in 0 to 99: 7 gives "07", while 100 would give a character that is not a digit.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// 2022-06-01T17:32:48.123+0800 in local time. The part up to the seconds and the zone offset only
// change once a second, so each thread keeps the last one it made.
void appendTime(std::string& out) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cachedSec = -1;
  thread_local char cachedHead[64];  // "2022-06-01T17:32:48"
  thread_local char cachedZone[8];   // "+0800"
  // Tests for a difference rather than a later time, so a clock that is set back also refreshes
  // the cache. The initial -1 makes a thread's first call fill it.
  if (ts.tv_sec != cachedSec) {
    struct tm tm;
    ::localtime_r(&ts.tv_sec, &tm);
    std::snprintf(cachedHead, sizeof cachedHead, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, because division and remainder of a negative number would each
    // carry a minus. An offset of -12600 seconds gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, so
    // "-0330".
    if (off < 0) off = -off;
    std::snprintf(cachedZone, sizeof cachedZone, "%c%02ld%02ld", sign, (off / 3600) % 100, (off / 60) % 60);
    cachedSec = ts.tv_sec;
  }
  out += cachedHead;
  out += '.';
  // Cut, not rounded, so it stays within 0 to 999: 45,000,000 ns is 45 ms, written as "045".
  int ms = static_cast<int>(ts.tv_nsec / 1000000);
  out += static_cast<char>('0' + ms / 100);
  append2(out, ms % 100);
  out += cachedZone;
}

// The source file's parent directory and name: "server/server.cpp:42".
void appendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  // last > 0 keeps last - 1 from wrapping around. In "/src/server/server.cpp" the last slash is at
  // 11 and the one before at 4, so five characters are dropped. A path with a single slash is kept
  // whole.
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  out += file;
  out += ':';
  fmt::format_to(std::back_inserter(out), "{}", loc.line());
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  // The caller must pass i below s.size(). The lead byte gives the length and the top bits of the
  // code point.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid, and the loop below cannot read
  // past the end.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range are not valid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A JSON string literal; invalid UTF-8 becomes U+FFFD so the line stays valid JSON.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\ufffd";
        // Skips one byte only, so a valid character right after a bad byte is kept, and each bad
        // byte gets its own replacement.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void appendBase64(std::string& out, std::span<const std::uint8_t> b) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes. Each group of 24 bits yields four characters: 4D 61 6E gives "TWFu".
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // Zero, one or two bytes are left. Missing bits count as zero and '=' pads to four characters:
  // 4D gives "TQ==", 4D 61 gives "TWE=".
  std::size_t rest = b.size() - i;
  if (rest == 1) {
    std::uint32_t v = b[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
}

void appendFields(std::string& out, Fields fields) {
  bool first = true;
  std::string scratch;
  for (const Field& f : fields) {
    if (f.kind == Field::Kind::Skip) continue;
    // The brace opens with the first field that is not skipped, so an entry with no fields, or
    // only empty errors, gets neither tab nor braces.
    out += first ? "\t{" : ", ";
    first = false;
    appendJSONString(out, f.key);
    out += ": ";
    switch (f.kind) {
      case Field::Kind::Skip:
        break;
      case Field::Kind::String:
        appendJSONString(out, f.str);
        break;
      case Field::Kind::Int:
        fmt::format_to(std::back_inserter(out), "{}", f.i);
        break;
      case Field::Kind::Uint:
        // Uint() stored the value's bits in the signed i; casting back restores values above the
        // signed maximum.
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::uint64_t>(f.i));
        break;
      case Field::Kind::Bool:
        out += f.i ? "true" : "false";
        break;
      case Field::Kind::Duration:
        // Needs no escaping: a duration consists of digits, a sign, a point and unit letters, with
        // the micro sign as valid UTF-8.
        out += '"';
        AppendDuration(out, std::chrono::nanoseconds(f.i));
        out += '"';
        break;
      case Field::Kind::Bytes:
        out += '"';
        appendBase64(out, f.bytes);
        out += '"';
        break;
      case Field::Kind::Stringer:
        // Rendered into scratch first, since the object's text must pass through the JSON
        // escaping. One buffer serves all such fields, so it is cleared each time.
        scratch.clear();
        if (f.render != nullptr) f.render(f.obj, scratch);
        appendJSONString(out, scratch);
        break;
    }
  }
  if (!first) out += '}';
}

// Digits of v below prec places, without trailing zeros, written backwards at buf[w-1]...
// Returns the new start and v divided by 10^prec.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Turns true at the first nonzero digit from the right, which drops trailing zeros but keeps
    // inner ones. For v = 1500000 and prec = 6 it writes ".5" and leaves v = 1. If all the digits
    // are zero, the point is left out too.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its 0.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // Filled from the end towards the front. The longest result, "-2562047h47m16.854775808s", takes
  // 25 characters.
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart in the signed
  // type.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000000000ULL) {
    if (u == 0) {
      out += "0s";
      return;
    }
    int prec;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN, as Go writes it.
      buf[--w] = '\xb5';
      // The lead byte is stored second because the buffer fills backwards; read forwards, the
      // bytes are C2 B5.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 90.5 s it writes ".5" and u becomes 90; 90 % 60 gives "30",
    // and the one minute left gives "1m30.5s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit and are not reduced further. Smaller units are written even
      // when zero, so 3600 s gives "1h0m0s".
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

// ---- rate limit ----

bool RateLimit::Allow(std::uint64_t& suppressed) {
  const std::int64_t now = steadySeconds();
  std::int64_t cur = second_.load(std::memory_order_relaxed);
  // One caller wins the move to a new second and opens its window; a race only lets a line or two
  // more through, which is fine for a log bound.
  if (cur != now && second_.compare_exchange_strong(cur, now, std::memory_order_relaxed)) {
    passed_.store(0, std::memory_order_relaxed);
  }
  if (passed_.fetch_add(1, std::memory_order_relaxed) >= perSecond_) {
    held_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = held_.exchange(0, std::memory_order_relaxed);
  return true;
}

// ---- loggers ----

Logger Logger::Named(std::string_view name) const {
  // A child of a discarding logger discards too.
  if (!core_) return Logger();
  std::string full;
  if (core_->name.empty()) {
    full = name;
  } else {
    full = core_->name;
    full += '.';
    full += name;
  }
  return Logger(std::make_shared<const Core>(Core{std::move(full)}));
}

const std::string& Logger::Name() const {
  // Gives a discarding logger something that outlives the call to refer to.
  static const std::string empty;
  return core_ ? core_->name : empty;
}

void Logger::write(Level lv, std::string_view msg, Fields f, const std::source_location& loc) const {
  // One buffer per thread keeps the common case free of allocations; a Stringer that logs while
  // being rendered, or a sink that logs while writing, gets a buffer of its own.
  thread_local std::string buf;
  thread_local int depth = 0;
  std::string nested;
  std::string& line = depth == 0 ? buf : nested;
  ++depth;
  line.clear();
  appendTime(line);
  line += '\t';
  line += levelName(lv);
  line += '\t';
  if (!core_->name.empty()) {
    line += core_->name;
    line += '\t';
  }
  appendCaller(line, loc);
  line += '\t';
  line += msg;
  appendFields(line, f);
  line += '\n';
  AtomicWriteSyncer& sink = lv >= Level::Error ? StderrSink() : StdoutSink();
  // Still nested while writing: a sink that reports its own trouble logs from inside Write.
  (void)sink.Write(line);
  --depth;
  // Keep a rare huge entry from pinning its memory in every thread.
  if (&line == &buf && buf.capacity() > 64 * 1024) std::string().swap(buf);
}

void Logger::Fatal(std::string_view msg, Fields f, std::source_location loc) const {
  if (core_) write(Level::Fatal, msg, f, loc);
  std::fflush(nullptr);
  Flush();
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

const Logger& L() {
  // An empty but non-null Core is what makes the root write its entries, without a name column. It
  // is never deleted, so it can still be used during exit.
  static const Logger* root = new Logger(std::make_shared<const Logger::Core>(Logger::Core{}));
  return *root;
}

}  // namespace tarnwick::log
