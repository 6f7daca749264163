// Copying out of a mapping whose file may shrink underneath: touching a page
// past the new end raises SIGBUS. Our handler, installed once for the life of
// the process, jumps back out of a copy in progress on the faulting thread
// when the fault lies in its source; any other SIGBUS goes to whoever
// handled it before.
#include "platform/guarded_copy.h"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

namespace plom::platform {
namespace {

struct SignalledCopy : ActiveCopy {
  sigjmp_buf way_back;
};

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
  if (ActiveCopy* copy = copy_faulting_at(info->si_addr)) siglongjmp(static_cast<SignalledCopy*>(copy)->way_back, 1);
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

bool guarded_copy(void* destination, const uint8_t* source, size_t count) {
  std::call_once(handler_installed, install_handler);
  SignalledCopy copy;
  copy.begin = source;
  copy.end = source + count;
  // The mask is not saved: that would cost a system call on every copy.
  // Whoever ran the handler (the kernel, or a sanitizer in between) may have
  // left SIGBUS blocked, so the rare way back unblocks it itself.
  if (sigsetjmp(copy.way_back, 0) != 0) {
    forget_copy();
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    return false;
  }
  run_copy(copy, destination);
  return true;
}

}  // namespace plom::platform
