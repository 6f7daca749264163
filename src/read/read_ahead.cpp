/*
 * Keeps tasks in the order they were added and takes each from waiting to done, either through the
 * worker queue or directly on the calling thread. Workers touch only the task moved into the
 * queue; slot states and `on_workers_` belong to the caller's thread, so they need no lock. A
 * caller adds tasks, then alternates wait_oldest and pop_oldest, or drops everything with discard.
 */
#include "read/read_ahead.h"

#include <algorithm>

#include "platform/invariant.h"

namespace plom {
namespace {

// Tasks queued per worker, so that none waits between two.
constexpr size_t TASKS_AHEAD_PER_WORKER = 2;

}  // namespace

// With 4 threads, 3 are workers and 6 tasks may be ahead, a window of 7. With 1 thread the limit
// is 0, so start_on_workers hands out nothing.
ReadAhead::ReadAhead(unsigned threads, platform::WorkerPool* pool)
    : pool_ahead_(threads > 1 ? (threads - 1) * TASKS_AHEAD_PER_WORKER : 0),
      queue_(pool, threads > 1 ? threads : 1) {}

ReadAhead::~ReadAhead() = default;

void ReadAhead::add(Task task) { slots_.push_back(Slot{std::move(task)}); }

void ReadAhead::start() { start_on_workers(); }

// Hands out slots front to back, so the queue's oldest task is the first slot in state on_workers.
// wait_oldest and discard rely on that match.
void ReadAhead::start_on_workers() {
  for (Slot& slot : slots_) {
    if (on_workers_ >= pool_ahead_) return;
    if (slot.state != Slot::waiting) continue;
    slot.state = Slot::on_workers;
    ++on_workers_;
    queue_.start(std::make_unique<Task>(std::move(slot.task)), [](Task& task) { task(); });
  }
}

void ReadAhead::run_here(Slot& slot) {
  // Marks the slot in a destructor because the task may throw: left waiting, it would be run a
  // second time.
  struct MarkDone {
    Slot& slot;
    ~MarkDone() { slot.state = Slot::done; }
  } mark{slot};
  slot.task();
}

bool ReadAhead::wait_oldest(const std::function<bool()>& keep_waiting) {
  PLOM_INVARIANT(!slots_.empty(), "waited for a task that was never added");
  for (;;) {
    start_on_workers();
    Slot& oldest = slots_.front();
    if (oldest.state == Slot::done) return true;
    if (oldest.state == Slot::waiting) {
      run_here(oldest);
      return true;
    }
    if (!queue_.oldest_done()) {
      // Rather than wait, run the next task that no worker has taken.
      auto idle = std::find_if(slots_.begin(), slots_.end(),
                               [](const Slot& slot) { return slot.state == Slot::waiting; });
      if (idle != slots_.end()) {
        run_here(*idle);
        continue;
      }
    }
    std::unique_ptr<Task> ran;
    try {
      ran = queue_.take_oldest(keep_waiting);
    } catch (...) {
      // A throw uses the task up as well, so the slot must not be looked for in the queue again.
      --on_workers_;
      oldest.state = Slot::done;
      throw;
    }
    // Null means `keep_waiting` said stop: the slot stays on_workers and stays counted, so a later
    // wait or discard can still take it.
    if (ran == nullptr) return false;
    --on_workers_;
    oldest.state = Slot::done;
    return true;
  }
}

void ReadAhead::pop_oldest() {
  PLOM_INVARIANT(!slots_.empty() && slots_.front().state == Slot::done,
                 "a task forgotten before it ran");
  slots_.pop_front();
}

void ReadAhead::discard() {
  for (; !slots_.empty(); slots_.pop_front()) {
    if (slots_.front().state != Slot::on_workers) continue;
    try {
      (void)queue_.take_oldest([] { return true; });
    } catch (...) {
      // Its result is thrown away with it.
    }
    --on_workers_;
  }
}

}  // namespace plom
