// Watches a long call that runs without the interpreter lock. Every so
// often it takes the lock back to run the signal handlers (so Ctrl-C stops
// the call) and, if the caller gave one, a progress callback. When either
// raises, the call is asked to stop and the exception is kept until the
// call is back under the lock.
#pragma once

#include <chrono>

#include "format/error.h"
#include "module/python_api.h"
#include "module/unlocked.h"
#include "platform/progress.h"

namespace plom::module {

class CallWatcher final : public ProgressObserver {
 public:
  // `progress`: a borrowed callable, called as progress(files_done,
  // files_total, bytes_done, bytes_total); null for none. Made with the
  // lock held.
  explicit CallWatcher(PyObject* progress = nullptr);
  // With the lock held; drops an exception nobody asked for.
  ~CallWatcher();
  CallWatcher(const CallWatcher&) = delete;
  CallWatcher& operator=(const CallWatcher&) = delete;

  // Runs work(unlocked) without the lock; the work passes this watcher to
  // the core and may itself take the lock back through `unlocked`. After a
  // success the callback hears the final count.
  template <typename Work>
  Status run_unlocked(Work&& work) {
    Unlocked unlocked;
    unlocked_ = &unlocked;
    Status status = work(unlocked);
    if (status) status = report_end();
    unlocked_ = nullptr;
    return status;
  }

  // Asked by the core on the calling thread: cheap unless it is time to
  // look at signals or report.
  bool keep_going(const Progress& progress) override;

  // Back under the lock: sets the exception that stopped the call, if any,
  // and says whether it did. Such an exception wins over the call's outcome.
  bool raise_if_stopped();

 private:
  // Takes the exception the interpreter just raised; returns false.
  bool stop();
  // Calls the callback with the lock held; false if it raised, or was
  // refused with RecursionError for nesting too deep on this thread.
  bool report(const Progress& progress);
  Status report_end();

  PyObject* progress_;
  Unlocked* unlocked_ = nullptr;
  std::chrono::steady_clock::time_point next_signal_check_;
  std::chrono::steady_clock::time_point next_report_;
  Progress last_;
  bool stopped_ = false;
  PyObject* exception_type_ = nullptr;
  PyObject* exception_value_ = nullptr;
  PyObject* exception_traceback_ = nullptr;
};

}  // namespace plom::module
