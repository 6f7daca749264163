// The ordered pipeline: jobs run on the worker pool and are taken back on
// the calling thread in the order they were started, whatever order they
// finish in. The caller decides what to start next from what it has taken so
// far, so work whose shape is known only as it goes (files read, then blocks
// formed from them) still runs in parallel while everything that must happen
// in order stays on one thread. run_in_order is the same pipeline over a
// count of items known up front.
//
// Why a failure anywhere reaches the caller as one thread would meet it, and
// nothing crashes on the way out:
// - A job's work never throws into the pool: what it throws is kept with the
//   job and thrown again by take_oldest when the job's turn comes. So the
//   exception the caller sees is that of the first job in start order, as a
//   single thread running the jobs in that order would have met it; what
//   later jobs threw is dropped with them.
// - Jobs, their work and their outcome belong to the queue, and the tasks on
//   the pool refer to nothing else. The queue's task group is destroyed
//   first, on every way out (a return, an archive error, an exception from
//   the caller's own code, an interrupt): it drops the jobs not yet started
//   and waits for those running, so no task is left to touch a job, a
//   callback or the caller's state once the queue is gone.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "platform/worker_pool.h"

namespace plom::platform {

template <typename Job>
class OrderedQueue {
 public:
  // Jobs run on `pool` (null: the shared one), on at most `threads` threads
  // at once counting the caller (see TaskGroup); with one thread, on the
  // caller alone, each in its turn.
  OrderedQueue(WorkerPool* pool, unsigned threads) : tasks_(pool, threads) {}
  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;

  // Started and not yet taken.
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Queues work(*job). What escapes `work` is kept and thrown by take_oldest().
  void start(std::unique_ptr<Job> job, std::function<void(Job&)> work) {
    entries_.push_back(std::make_unique<Entry>(std::move(job), std::move(work)));
    Entry* entry = entries_.back().get();
    try {
      tasks_.submit(entry->done, [entry] { entry->run(); });
    } catch (...) {
      entries_.pop_back();
      throw;
    }
  }

  // Whether the oldest job has finished, without waiting.
  bool oldest_done() const {
    return !entries_.empty() && entries_.front()->done.load(std::memory_order_acquire);
  }

  // Started and not yet finished, without waiting.
  size_t unfinished() const {
    return size_t(std::count_if(entries_.begin(), entries_.end(), [](const std::unique_ptr<Entry>& entry) {
      return !entry->done.load(std::memory_order_acquire);
    }));
  }

  // Waits for the oldest job not finished yet, if any, as take_oldest waits
  // (its work may run here); false as soon as keep_waiting says stop.
  bool wait_for_oldest_unfinished(const std::function<bool()>& keep_waiting) {
    for (const std::unique_ptr<Entry>& entry : entries_) {
      if (!entry->done.load(std::memory_order_acquire)) return tasks_.wait(entry->done, keep_waiting);
    }
    return true;
  }

  // The oldest job once it has finished (its work may run here, on the
  // caller); nullptr, leaving it queued, as soon as keep_waiting says stop
  // (asked as TaskGroup::wait does). Throws what the job's work threw.
  std::unique_ptr<Job> take_oldest(const std::function<bool()>& keep_waiting) {
    if (!tasks_.wait(entries_.front()->done, keep_waiting)) return nullptr;
    std::unique_ptr<Entry> entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry->failure) std::rethrow_exception(entry->failure);
    return std::move(entry->job);
  }

 private:
  struct Entry {
    Entry(std::unique_ptr<Job> job, std::function<void(Job&)> work)
        : job(std::move(job)), work(std::move(work)) {}
    void run() noexcept {
      try {
        work(*job);
      } catch (...) {
        failure = std::current_exception();
      }
      // The last touch: the caller may free the entry as soon as it sees this.
      done.store(true, std::memory_order_release);
    }
    std::unique_ptr<Job> job;
    std::function<void(Job&)> work;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
  };

  std::deque<std::unique_ptr<Entry>> entries_;
  TaskGroup tasks_;  // declared last, so destroyed first: see the top
};

// Runs produce(i) for i = 0 .. count-1 on the pool, at most `window` items
// ahead of consume(i), which runs on the calling thread for each i in order
// once produce(i) has finished. produce(i) may only touch item i's own
// state. When consume returns false, or keep_waiting says stop (it is asked
// before each item is taken, and while the caller waits for one at least
// every TaskGroup::POLL_INTERVAL), the call returns false. What
// produce or consume throws leaves the call at that item's turn. Either way,
// every produce started has finished by the time the call returns.
inline bool run_in_order(WorkerPool* pool, unsigned threads, size_t count, size_t window,
                         const std::function<void(size_t)>& produce,
                         const std::function<bool(size_t)>& consume,
                         const std::function<bool()>& keep_waiting = {}) {
  if (window == 0) window = 1;
  OrderedQueue<size_t> items(pool, threads);
  size_t started = 0;
  for (size_t i = 0; i < count; ++i) {
    for (; started < count && started < i + window; ++started) {
      items.start(std::make_unique<size_t>(started), [&produce](size_t& item) { produce(item); });
    }
    if (!items.take_oldest(keep_waiting) || !consume(i)) return false;
  }
  return true;
}

}  // namespace plom::platform
