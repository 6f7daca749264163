/*
 * Gives whole wall-clock seconds, or 0 when the clock fails or predates 1970.
 */
#include "platform/clock.h"

#include <time.h>

namespace plom::platform {

uint64_t unix_time_seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return uint64_t(now.tv_sec);
}

}  // namespace plom::platform
