#include "platform/guarded_copy.h"

#include <atomic>
#include <cstring>

#include "platform/memory_map.h"

namespace plom::platform {
namespace {

// Set while this thread copies.
thread_local ActiveCopy* active_copy = nullptr;

}  // namespace

ActiveCopy* copy_faulting_at(const void* address) {
  ActiveCopy* copy = active_copy;
  const auto* byte = static_cast<const uint8_t*>(address);
  if (copy == nullptr || byte < copy->begin || byte >= copy->end) return nullptr;
  return copy;
}

void run_copy(ActiveCopy& copy, void* destination) {
  active_copy = &copy;
  // The fences keep the copy between the two stores the handler looks at.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(destination, copy.begin, size_t(copy.end - copy.begin));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active_copy = nullptr;
}

void forget_copy() { active_copy = nullptr; }

bool copy_from_map(void* destination, const uint8_t* source, size_t count) {
  if (count == 0) return true;
  return guarded_copy(destination, source, count);
}

}  // namespace plom::platform
