#include <windows.h>

#include <bit>

#include "platform/worker_pool.h"

namespace plom::platform {

unsigned available_cpus() {
  // A process confined to some processors of one group runs on those; one
  // that spans groups (the default on many-core systems) may use them all.
  if (GetActiveProcessorGroupCount() <= 1) {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
      return unsigned(std::popcount(uint64_t(process_mask)));
    }
  }
  const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count > 0 ? unsigned(count) : 1;
}

}  // namespace plom::platform
