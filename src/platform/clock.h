// The system clock.
#pragma once

#include <cstdint>

namespace plom::platform {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 if the clock reads earlier.
uint64_t unix_time_seconds();

}  // namespace plom::platform
