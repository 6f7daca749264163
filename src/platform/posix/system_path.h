// The system takes paths as NUL-terminated strings, so a path with a NUL
// inside would silently name a different file. Such paths are refused with
// EINVAL instead; every path opened by name goes through open_path.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"

namespace plom::platform {

inline OsStatus check_system_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(OsError::from_code(EINVAL));
  return {};
}

// open(2) of a checked path, close-on-exec, retried while interrupted.
inline OsResult<int> open_path(const std::string& path, int flags, mode_t mode = 0) {
  PLOM_FORWARD_IF_ERROR(check_system_path(path));
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return fail(OsError::last());
  }
}

}  // namespace plom::platform
