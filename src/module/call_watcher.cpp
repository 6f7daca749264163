#include "module/call_watcher.h"

namespace plom::module {
namespace {

using Clock = std::chrono::steady_clock;

// Ctrl-C is felt within this (plus however long the core takes between two
// questions); the lock is taken back no more often.
constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(50);
// About ten reports a second are plenty for a display.
constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(100);

// A callback runs on the stack of the call that reports to it; one that
// calls plom again nests a whole call there each time, some kilobytes of
// native frames that the interpreter's recursion limit does not count.
// Past this many callbacks nested on one thread the next is refused, long
// before a thread's stack could run out.
constexpr int MAX_NESTED_REPORTS = 16;
thread_local int nested_reports = 0;

}  // namespace

CallWatcher::CallWatcher(PyObject* progress) : progress_(progress) {
  const Clock::time_point now = Clock::now();
  next_signal_check_ = now + SIGNAL_CHECK_INTERVAL;
  // The first question reports at once, so that a display shows the totals
  // from the start, and a callback that stops the call does so then,
  // however fast the work.
  next_report_ = now;
}

CallWatcher::~CallWatcher() {
  Py_XDECREF(exception_type_);
  Py_XDECREF(exception_value_);
  Py_XDECREF(exception_traceback_);
}

bool CallWatcher::keep_going(const Progress& progress) {
  if (stopped_) return false;
  last_ = progress;
  const Clock::time_point now = Clock::now();
  const bool check_signals = now >= next_signal_check_;
  const bool due_report = progress_ != nullptr && now >= next_report_;
  if (!check_signals && !due_report) return true;

  Relock relock(*unlocked_);
  if (check_signals) {
    next_signal_check_ = now + SIGNAL_CHECK_INTERVAL;
    // Runs the handlers of signals that arrived meanwhile; the default one
    // for SIGINT raises KeyboardInterrupt. Only the main thread runs them.
    if (PyErr_CheckSignals() < 0) return stop();
  }
  if (due_report) {
    next_report_ = now + REPORT_INTERVAL;
    if (!report(progress)) return stop();
  }
  return true;
}

bool CallWatcher::raise_if_stopped() {
  if (!stopped_) return false;
  PyErr_Restore(exception_type_, exception_value_, exception_traceback_);
  exception_type_ = exception_value_ = exception_traceback_ = nullptr;
  return true;
}

bool CallWatcher::stop() {
  PyErr_Fetch(&exception_type_, &exception_value_, &exception_traceback_);
  stopped_ = true;
  return false;
}

bool CallWatcher::report(const Progress& progress) {
  if (nested_reports == MAX_NESTED_REPORTS) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in a progress callback of plom");
    return false;
  }
  using Count = unsigned long long;  // what "K" reads
  ++nested_reports;
  PyObject* result = PyObject_CallFunction(progress_, "KKKK", Count(progress.files_done),
                                           Count(progress.files_total), Count(progress.bytes_done),
                                           Count(progress.bytes_total));
  --nested_reports;
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

Status CallWatcher::report_end() {
  if (progress_ == nullptr || stopped_) return {};
  // The work is done, whatever the last count the core gave said.
  const Progress end{last_.files_total, last_.files_total, last_.bytes_total, last_.bytes_total};
  Relock relock(*unlocked_);
  if (!report(end)) {
    stop();
    return fail(ArchiveError::interrupted());
  }
  return {};
}

}  // namespace plom::module
