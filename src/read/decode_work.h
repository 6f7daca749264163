// Decoding charged against the bytes it yields. An archive whose files take
// a few bytes each from large blocks, or go back and forth between them,
// would make a reader decode without end; reads are stopped once what they
// decoded passes DECODE_WORK_FACTOR times what they yield plus
// DECODE_WORK_ALLOWANCE. Each block read costs its decoded size, whether it
// was decoded or found decoded already, so the verdict never depends on a
// cache or on the number of threads. Archives written by pack read each
// block once for its files, and pay about what they yield.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/units.h"
#include "read/saturating_add.h"

namespace plom {

inline constexpr uint64_t DECODE_WORK_FACTOR = 2;
inline constexpr uint64_t DECODE_WORK_ALLOWANCE = 64 * MiB;

class DecodeWork {
 public:
  void decoded(uint64_t bytes) { decoded_ = saturating_add(decoded_, bytes); }
  void yielded(uint64_t bytes) { yielded_ = saturating_add(yielded_, bytes); }

  bool in_proportion() const {
    constexpr uint64_t LARGEST = std::numeric_limits<uint64_t>::max();
    const uint64_t earned =
        yielded_ > LARGEST / DECODE_WORK_FACTOR ? LARGEST : yielded_ * DECODE_WORK_FACTOR;
    return decoded_ <= saturating_add(DECODE_WORK_ALLOWANCE, earned);
  }

  uint64_t decoded_bytes() const { return decoded_; }
  uint64_t yielded_bytes() const { return yielded_; }

 private:
  uint64_t decoded_ = 0;
  uint64_t yielded_ = 0;
};

}  // namespace plom
