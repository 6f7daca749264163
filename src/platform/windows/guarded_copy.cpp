// Copying out of a mapping whose file may go away underneath (a network
// drive that disconnects, a removable disk pulled out): touching such a page
// raises EXCEPTION_IN_PAGE_ERROR. A vectored exception handler of ours
// resumes the copying thread where its copy began, marked as failed; every
// other exception, and any outside a copy, goes on to whoever handles it.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/memory_map.h"

namespace plom::platform {
namespace {

struct ActiveCopy {
  CONTEXT resume;  // the thread as it was just before the copy
  const uint8_t* begin;
  const uint8_t* end;
  volatile bool failed;
};

// Set while this thread copies.
thread_local ActiveCopy* active_copy = nullptr;

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  ActiveCopy* copy = active_copy;
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (copy == nullptr || record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto* address = reinterpret_cast<const uint8_t*>(record->ExceptionInformation[1]);
  if (address < copy->begin || address >= copy->end) return EXCEPTION_CONTINUE_SEARCH;
  copy->failed = true;
  *info->ContextRecord = copy->resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Registered by the first copy, after the handlers already there, for the
// life of the process; it passes on everything but a copy's own fault.
void install_handler_once() {
  static void* const registered = AddVectoredExceptionHandler(0, on_exception);
  (void)registered;
}

}  // namespace

bool copy_from_map(void* destination, const uint8_t* source, size_t count) {
  if (count == 0) return true;
  install_handler_once();
  ActiveCopy copy;
  copy.begin = source;
  copy.end = source + count;
  copy.failed = false;
  // The handler resumes the thread here a second time, with `failed` set.
  RtlCaptureContext(&copy.resume);
  if (copy.failed) {
    active_copy = nullptr;
    return false;
  }
  active_copy = &copy;
  // The fences keep the copy between the two stores the handler looks at.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(destination, source, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active_copy = nullptr;
  return true;
}

}  // namespace plom::platform
