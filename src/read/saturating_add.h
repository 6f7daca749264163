// Sums of untrusted 64-bit offsets and lengths. A sum past the largest value
// sticks there, so a bounds check against any real length fails instead of
// passing on a wrapped-around value.
#pragma once

#include <cstdint>
#include <limits>

namespace plom {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace plom
