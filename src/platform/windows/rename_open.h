// Renames an open file over a destination with the replacing rename of
// current Windows (10, 1607 on), which also replaces a file that others hold
// open with delete sharing, as plom opens files: they read on from the old
// one. The handle needs DELETE access. False where the system lacks that
// rename or refuses it; moving by name (MoveFileExW) is then what is left.
#pragma once

#include <windows.h>

#include <string>

namespace plom::platform {

bool rename_open_file_over(HANDLE file, const std::wstring& destination);

}  // namespace plom::platform
