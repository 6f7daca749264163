// Times as the system's calls that set them take them.
#pragma once

#include <windows.h>

#include <cstdint>

namespace plom::platform {

// A time as nanoseconds since 1970 (before it: negative) in 100 ns steps
// since 1601, as FILETIME and FILE_BASIC_INFO hold it; times before 1601
// become its start, which the system would refuse.
inline LONGLONG windows_time_from_ns(int64_t ns) {
  constexpr LONGLONG STEPS_FROM_1601_TO_1970 = 116444736000000000LL;
  LONGLONG steps = ns / 100;
  if (ns % 100 < 0) --steps;
  return steps < -STEPS_FROM_1601_TO_1970 ? 0 : steps + STEPS_FROM_1601_TO_1970;
}

inline FILETIME filetime_from_ns(int64_t ns) {
  const ULONGLONG steps = ULONGLONG(windows_time_from_ns(ns));
  return FILETIME{DWORD(steps & 0xffffffffu), DWORD(steps >> 32)};
}

}  // namespace plom::platform
