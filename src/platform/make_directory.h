// The system's part of create_directories (platform/file.h), whose steps
// are platform/file.cpp's: one directory made, and what its errors mean.
#pragma once

#include <string>

#include "platform/os_error.h"

namespace plom::platform {

// Makes the directory `path`, its parent being there.
OsStatus make_directory(const std::string& path);
// Whether `path` names a directory now (following links).
bool is_directory(const std::string& path);
// Whether making a directory failed because its parent is missing, or
// because something stands at its name.
bool is_missing_parent(const OsError& error);
bool is_taken_name(const OsError& error);
// Whether the failure to make a missing parent says less than the error of
// making the directory did, which is then the one reported.
bool tells_less_than_child(const OsError& error);

}  // namespace plom::platform
