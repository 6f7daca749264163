// Times as the system's calls that set them take them.
#pragma once

#include <time.h>

#include <cstdint>

namespace plom::platform {

// A time as nanoseconds since 1970 (before it: negative), as the system's
// calls that set times take it.
inline struct timespec timespec_from_ns(int64_t ns) {
  constexpr int64_t PER_SECOND = 1000000000;
  int64_t seconds = ns / PER_SECOND;
  int64_t rest = ns % PER_SECOND;
  if (rest < 0) {
    rest += PER_SECOND;
    --seconds;
  }
  struct timespec time{};
  time.tv_sec = time_t(seconds);
  time.tv_nsec = long(rest);
  return time;
}

}  // namespace plom::platform
