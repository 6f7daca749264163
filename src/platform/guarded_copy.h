// The bookkeeping of copy_from_map (platform/memory_map.h) that both
// systems share: which copy the calling thread has in progress, and whether
// a fault lies in its source. The system's part (posix/, windows/) installs
// a fault handler that asks copy_faulting_at and sends the thread back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plom::platform {

struct ActiveCopy {
  const uint8_t* begin = nullptr;  // the source
  const uint8_t* end = nullptr;
};

// The copy in progress on this thread whose source holds `address`, else
// null: a fault anywhere else is none of ours. Safe in a signal handler.
ActiveCopy* copy_faulting_at(const void* address);

// Copies `copy`'s source to `destination` with `copy` registered as this
// thread's copy in progress.
void run_copy(ActiveCopy& copy, void* destination);

// Forgets this thread's copy, for a copy that came back through its handler.
void forget_copy();

// The system's part: installs the handler (once for the life of the
// process) and runs the copy, false when the handler sent it back.
bool guarded_copy(void* destination, const uint8_t* source, size_t count);

}  // namespace plom::platform
