#include "read/read_ahead.h"

#include <algorithm>

#include "platform/invariant.h"

namespace plom {
namespace {

// Tasks queued per worker, so that none waits between two.
constexpr size_t TASKS_AHEAD_PER_WORKER = 2;

}  // namespace

ReadAhead::ReadAhead(unsigned threads)
    : pool_(std::make_unique<platform::WorkerPool>(threads > 1 ? threads : 1)),
      pool_ahead_(threads > 1 ? (threads - 1) * TASKS_AHEAD_PER_WORKER : 0),
      queue_(*pool_) {}

ReadAhead::~ReadAhead() = default;

void ReadAhead::add(Task task) { slots_.push_back(Slot{std::move(task)}); }

void ReadAhead::start_on_workers() {
  for (Slot& slot : slots_) {
    if (on_workers_ >= pool_ahead_) return;
    if (slot.started) continue;
    slot.started = true;
    ++on_workers_;
    queue_.start(std::make_unique<Task>(std::move(slot.task)), [](Task& task) { task(); });
  }
}

bool ReadAhead::wait_oldest(const std::function<bool()>& keep_waiting) {
  PLOM_INVARIANT(!slots_.empty(), "waited for a task that was never added");
  for (;;) {
    start_on_workers();
    Slot& oldest = slots_.front();
    if (oldest.done) return true;
    if (!oldest.started) {
      oldest.started = true;
      oldest.task();
      oldest.done = true;
      return true;
    }
    if (!queue_.oldest_done()) {
      // Rather than wait, run the next task that no worker has taken.
      auto idle = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.started; });
      if (idle != slots_.end()) {
        idle->started = true;
        idle->task();
        idle->done = true;
        continue;
      }
    }
    if (queue_.take_oldest(keep_waiting) == nullptr) return false;
    --on_workers_;
    oldest.done = true;
    return true;
  }
}

void ReadAhead::pop_oldest() {
  PLOM_INVARIANT(!slots_.empty() && slots_.front().done, "a task forgotten before it ran");
  slots_.pop_front();
}

void ReadAhead::discard() {
  for (; !slots_.empty(); slots_.pop_front()) {
    const Slot& slot = slots_.front();
    if (!slot.started || slot.done) continue;
    (void)queue_.take_oldest([] { return true; });
    --on_workers_;
  }
}

}  // namespace plom
