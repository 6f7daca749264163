// The system takes paths as NUL-terminated strings, so a path with a NUL
// inside would silently name a different file. Such paths are refused with
// EINVAL instead.
#pragma once

#include <cerrno>
#include <string>

#include "platform/os_error.h"

namespace plom::platform {

inline OsStatus check_system_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(OsError::from_code(EINVAL));
  return {};
}

}  // namespace plom::platform
