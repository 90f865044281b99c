/*
 * Opens the path once and runs the type and size checks on that descriptor, so the file checked is
 * the file read. The contents are then gathered in chunks until end of file, and a failure after
 * the open closes the descriptor through one lambda.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tarnwick::base {

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error::FromCode(std::error_code(err, std::system_category()),
                         fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string_view what) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  const auto fail = [fd](Error err) {
    ::close(fd);
    return Fail(std::move(err));
  };
  struct stat st {};
  // errno is copied into the message before fail runs, so close cannot overwrite it.
  if (::fstat(fd, &st) != 0) return fail(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("{}: {}, not a regular file", path, fileKind(st.st_mode)));
  const auto tooLarge = [&] { return Errorf("{}: larger than the {} bytes {} may hold", path, maxBytes, what); };
  // The bound is inclusive: with maxBytes 100, a size of 100 passes and 101 is refused before
  // anything is read.
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return fail(tooLarge());
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // st_size was only a snapshot, so a file that grows meanwhile is stopped here, with data at
    // most one buffer over the bound.
    if (data.size() > maxBytes) return fail(tooLarge());
  }
  ::close(fd);
  return data;
}

}  // namespace tarnwick::base
