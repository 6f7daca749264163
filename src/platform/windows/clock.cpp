/*
 * Gives the current time as whole Unix seconds, converted from the system's file time.
 */
#include "platform/clock.h"

#include <windows.h>

namespace plom::platform {

uint64_t unix_time_seconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // 100-nanosecond ticks since 1601-01-01 UTC.
  const uint64_t ticks = uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  constexpr uint64_t TICKS_PER_SECOND = 10'000'000;
  constexpr uint64_t SECONDS_FROM_1601_TO_1970 = 11'644'473'600;
  const uint64_t seconds = ticks / TICKS_PER_SECOND;
  // A clock set before 1970 gives 0; the unsigned subtraction would wrap around.
  return seconds < SECONDS_FROM_1601_TO_1970 ? 0 : seconds - SECONDS_FROM_1601_TO_1970;
}

}  // namespace plom::platform
