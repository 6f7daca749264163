// The system's part of free_space (platform/file.h), whose walk up to a
// directory that exists is platform/file.cpp's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_error.h"

namespace plom::platform {

struct FileSystemSpace {
  uint64_t total = 0;      // the file system's size; 0 where it tells none
  uint64_t available = 0;  // what this process may still write to it
};

// The space of the file system that holds `path`, which must exist.
OsResult<FileSystemSpace> file_system_space(const std::string& path);
// Whether asking failed because nothing stands at the path.
bool is_missing_path(const OsError& error);

}  // namespace plom::platform
