// Native work without the interpreter lock, so that other Python threads run
// meanwhile. A callback inside that work which must touch Python objects
// takes the lock back with Relock, on the same thread, for as long as it
// needs it.
#pragma once

#include "module/python_api.h"

namespace plom::module {

class Unlocked {
 public:
  Unlocked() : thread_state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(thread_state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  friend class Relock;
  PyThreadState* thread_state_;
};

class Relock {
 public:
  explicit Relock(Unlocked& unlocked) : unlocked_(unlocked) {
    PyEval_RestoreThread(unlocked_.thread_state_);
  }
  ~Relock() { unlocked_.thread_state_ = PyEval_SaveThread(); }
  Relock(const Relock&) = delete;
  Relock& operator=(const Relock&) = delete;

 private:
  Unlocked& unlocked_;
};

// Runs work() without the lock and returns what it returns.
template <typename Work>
auto without_lock(Work&& work) {
  Unlocked unlocked;
  return work();
}

}  // namespace plom::module
