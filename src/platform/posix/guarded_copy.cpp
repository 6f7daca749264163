// Copying out of a mapping whose file may shrink underneath: touching a page
// past the new end raises SIGBUS. While a copy runs, a handler of ours jumps
// back out of it; any other SIGBUS goes to whoever handled it before.
#include <signal.h>
#include <setjmp.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/memory_map.h"

namespace plom::platform {
namespace {

// Set while this thread copies; the handler's way back.
thread_local sigjmp_buf* active_copy = nullptr;

// Our handler is installed while any thread copies, and the previous one
// restored when the last copy ends.
std::mutex handler_mutex;
size_t copies_running = 0;
struct sigaction previous_action;

void pass_on(int signal_number, siginfo_t* info, void* context) {
  if (previous_action.sa_flags & SA_SIGINFO) {
    previous_action.sa_sigaction(signal_number, info, context);
  } else if (previous_action.sa_handler == SIG_DFL) {
    // Pending until this handler returns, then the default action ends the process.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  } else if (previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal_number);
  }
}

void on_sigbus(int signal_number, siginfo_t* info, void* context) {
  if (active_copy != nullptr) siglongjmp(*active_copy, 1);
  pass_on(signal_number, info, context);
}

class HandlerInstalled {
 public:
  HandlerInstalled() {
    std::lock_guard lock(handler_mutex);
    if (copies_running++ != 0) return;
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_action);
  }
  ~HandlerInstalled() {
    std::lock_guard lock(handler_mutex);
    if (--copies_running == 0) ::sigaction(SIGBUS, &previous_action, nullptr);
  }
  HandlerInstalled(const HandlerInstalled&) = delete;
  HandlerInstalled& operator=(const HandlerInstalled&) = delete;
};

}  // namespace

bool copy_from_map(void* destination, const uint8_t* source, size_t count) {
  if (count == 0) return true;
  HandlerInstalled handler;
  sigjmp_buf way_back;
  // Saving the signal mask unblocks SIGBUS again when the handler jumps here.
  if (sigsetjmp(way_back, 1) != 0) {
    active_copy = nullptr;
    return false;
  }
  active_copy = &way_back;
  // The fences keep the copy between the two stores the handler looks at.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(destination, source, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active_copy = nullptr;
  return true;
}

}  // namespace plom::platform
