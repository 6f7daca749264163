// What plom keeps of a file's information on Windows, the same way wherever
// it is read: Windows has no mode bits, so the mode says what the read-only
// attribute says; times are the last-write time.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/walk.h"

namespace plom::platform {

// A FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC.
inline int64_t unix_ns_from_filetime(FILETIME time) {
  constexpr int64_t TICKS_FROM_1601_TO_1970 = 116'444'736'000'000'000;
  const int64_t ticks = int64_t(uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime);
  return (ticks - TICKS_FROM_1601_TO_1970) * 100;
}

// 0755 for a directory, 0644 for a file; without the write bits when read-only.
inline uint32_t mode_from_attributes(DWORD attributes) {
  const uint32_t mode = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0755 : 0644;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? mode & ~uint32_t(0222) : mode;
}

inline EntryStatus entry_status_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {mode_from_attributes(info.dwFileAttributes), unix_ns_from_filetime(info.ftLastWriteTime),
          info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
          info.nNumberOfLinks};
}

}  // namespace plom::platform
