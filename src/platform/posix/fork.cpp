#include "platform/fork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace plom::platform {
namespace {

std::atomic<uint64_t> generation{0};

// Runs in the child, on the one thread it has, before fork() returns there.
void count_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, so that no fork, however early,
// goes unnoticed. The handler only counts: nothing else is safe to do there.
const bool registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;

}  // namespace

uint64_t fork_generation() {
  // Should the handler be refused, the process id tells processes apart too,
  // at the cost of a system call.
  if (!registered) return uint64_t(getpid());
  return generation.load(std::memory_order_relaxed);
}

}  // namespace plom::platform
