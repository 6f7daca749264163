// Units of size, for every size written in the code and its tests.
#pragma once

#include <cstdint>

namespace plom {

inline constexpr uint64_t KiB = 1024;
inline constexpr uint64_t MiB = 1024 * KiB;
inline constexpr uint64_t GiB = 1024 * MiB;

}  // namespace plom
