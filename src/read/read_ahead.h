// Tasks run ahead of the one thread that takes their results in order. Up to
// a window of them run on the workers; a caller that would wait for the
// oldest runs the next one itself instead, so that on few cores the thread
// that takes results in order (and hashes them) shares the work rather than
// idles. This is the one place reads take worker threads from.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "platform/ordered_queue.h"
#include "platform/worker_pool.h"

namespace plom {

class ReadAhead {
 public:
  using Task = std::function<void()>;

  // On `threads` threads of `pool` (null: the process's shared pool), the
  // caller's included: 1 runs every task on the caller, when it is needed.
  ReadAhead(unsigned threads, platform::WorkerPool* pool);
  // Waits for the tasks still running: none outlives what it works on.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // How many tasks may be added and not yet taken for the workers to be kept
  // busy.
  size_t window() const { return pool_ahead_ + 1; }
  // Added and not yet taken.
  size_t pending() const { return slots_.size(); }

  // The task after the last one added. It starts when a worker is free or
  // the caller needs it.
  void add(Task task);
  // Hands the tasks added so far to free workers now, rather than once the
  // caller first waits.
  void start();

  // Waits until the oldest task has run, starting and running others
  // meanwhile; false, the task left pending, as soon as `keep_waiting`
  // (asked at least every 50 ms while the caller waits) says stop. A task's
  // exception is thrown here.
  bool wait_oldest(const std::function<bool()>& keep_waiting);
  // Forgets the oldest task, which has run.
  void pop_oldest();
  // Forgets every task: those not started are dropped, those running
  // waited for, whatever they throw.
  void discard();

 private:
  struct Slot {
    Task task;
    enum { waiting, on_workers, done } state = waiting;
  };
  void start_on_workers();
  // Runs a waiting task on the caller; it counts as done even if it throws.
  static void run_here(Slot& slot);

  size_t pool_ahead_;
  std::deque<Slot> slots_;
  size_t on_workers_ = 0;  // started on the workers and not yet taken
  platform::OrderedQueue<Task> queue_;
};

}  // namespace plom
