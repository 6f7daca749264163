// Copying out of a mapping whose file may shrink underneath: touching a page
// past the new end raises SIGBUS. Our handler, installed once for the life of
// the process, jumps back out of a copy in progress on the faulting thread;
// any other SIGBUS goes to whoever handled it before.
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/memory_map.h"

namespace plom::platform {
namespace {

// Set while this thread copies; the handler's way back.
thread_local sigjmp_buf* active_copy = nullptr;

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

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous_action);
}

std::once_flag handler_installed;

}  // namespace

bool copy_from_map(void* destination, const uint8_t* source, size_t count) {
  if (count == 0) return true;
  std::call_once(handler_installed, install_handler);
  sigjmp_buf way_back;
  // The mask is not saved: that would cost a system call on every copy.
  // Whoever ran the handler (the kernel, or a sanitizer in between) may have
  // left SIGBUS blocked, so the rare way back unblocks it itself.
  if (sigsetjmp(way_back, 0) != 0) {
    active_copy = nullptr;
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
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
