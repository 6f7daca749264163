// How many threads a call runs on: the processors this process may run on,
// or the environment variable PLOM_THREADS (a positive decimal integer) when
// it is set; at most MAX_THREADS either way.
#pragma once

#include <optional>

namespace plom::module {

// Past this, more workers only contend for the same memory and disk.
inline constexpr unsigned MAX_THREADS = 64;

// Read afresh on every call, with the interpreter lock held (Python changes
// the environment under it). Null with RuntimeError set when PLOM_THREADS is
// empty, not a decimal number, 0, or absurdly large.
std::optional<unsigned> thread_count();

}  // namespace plom::module
