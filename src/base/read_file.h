// Reading a whole file that start-up was given: only a regular file within a size bound is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::base {

// The file's contents. A FIFO, a device or a directory is refused without blocking on it, and so
// is a file larger than maxBytes (also one that grows past it while it is read); what names the
// kind of file in that error ("a configuration file"). Errors name the operation and the path
// ("open x: No such file or directory", "x: a FIFO, not a regular file").
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string_view what);

}  // namespace tarnwick::base
