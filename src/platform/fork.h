// Telling a forked child from its parent. After fork() the child holds only
// the thread that forked: whatever other threads owned (a lock, a task in
// progress, the workers themselves) is gone for good, so state they may have
// touched is made afresh in the child rather than trusted.
#pragma once

#include <atomic>
#include <cstdint>

namespace plom::platform {

// Changes in a child process right after each fork(), and never otherwise:
// state made under one value belongs to the process that made it. Cheap
// enough to ask on every call. Always 0 where processes are not forked.
uint64_t fork_generation();

// This process's own instance of T, made on first use in each process and
// kept in `slot`. One made before a fork belongs to the parent: its locks
// may be held in the child by threads it does not have, so the child makes
// its own and leaves the parent's as it is, never freed, since its memory
// may be in any state. T is built from the generation it belongs to and
// keeps it as `generation`.
template <typename T>
T& this_process_state(std::atomic<T*>& slot) {
  const uint64_t generation = fork_generation();
  T* state = slot.load(std::memory_order_acquire);
  while (state == nullptr || state->generation != generation) {
    auto* fresh = new T(generation);
    if (slot.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread made this process's first; `state` is now it
  }
  return *state;
}

}  // namespace plom::platform
