// What plom keeps of a struct stat, the same way wherever it is read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "platform/walk.h"

namespace plom::platform {

// Nanoseconds since 1970, saturating far beyond any real file's time.
inline int64_t mtime_ns_of(const struct stat& info) {
  constexpr int64_t NS = 1'000'000'000;
  const int64_t seconds = int64_t(info.st_mtim.tv_sec);
  if (seconds > std::numeric_limits<int64_t>::max() / NS - 1) return std::numeric_limits<int64_t>::max();
  if (seconds < std::numeric_limits<int64_t>::min() / NS + 1) return std::numeric_limits<int64_t>::min();
  return seconds * NS + int64_t(info.st_mtim.tv_nsec);
}

inline EntryStatus entry_status_of(const struct stat& info) {
  return {uint32_t(info.st_mode & 07777), mtime_ns_of(info), uint64_t(info.st_dev), uint64_t(info.st_ino),
          uint64_t(info.st_nlink)};
}

}  // namespace plom::platform
