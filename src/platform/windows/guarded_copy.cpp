// Copying out of a mapping whose file may go away underneath (a network
// drive that disconnects, a removable disk pulled out): touching such a page
// raises EXCEPTION_IN_PAGE_ERROR. A vectored exception handler of ours
// resumes the copying thread where its copy began, marked as failed, when
// the fault lies in its source; every other exception, and any outside a
// copy, goes on to whoever handles it.
#include "platform/guarded_copy.h"

#include <windows.h>

namespace plom::platform {
namespace {

struct ResumableCopy : ActiveCopy {
  CONTEXT resume;  // the thread as it was just before the copy
  volatile bool failed = false;
};

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  ActiveCopy* copy = copy_faulting_at(reinterpret_cast<const void*>(record->ExceptionInformation[1]));
  if (copy == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  auto* resumable = static_cast<ResumableCopy*>(copy);
  resumable->failed = true;
  *info->ContextRecord = resumable->resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Registered by the first copy, after the handlers already there, for the
// life of the process; it passes on everything but a copy's own fault.
void install_handler_once() {
  static void* const registered = AddVectoredExceptionHandler(0, on_exception);
  (void)registered;
}

}  // namespace

bool guarded_copy(void* destination, const uint8_t* source, size_t count) {
  install_handler_once();
  ResumableCopy copy;
  copy.begin = source;
  copy.end = source + count;
  // The handler resumes the thread here a second time, with `failed` set.
  RtlCaptureContext(&copy.resume);
  if (copy.failed) {
    forget_copy();
    return false;
  }
  run_copy(copy, destination);
  return true;
}

}  // namespace plom::platform
