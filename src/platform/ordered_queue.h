// Jobs run on a WorkerPool and taken back on the calling thread in the order
// they were started, whatever order they finish in. The caller decides what
// to start next from what it has taken so far, so work whose shape is known
// only as it goes (files read, then blocks formed from them) still runs in
// parallel while everything that must happen in order stays on one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/worker_pool.h"

namespace plom::platform {

template <typename Job>
class OrderedQueue {
 public:
  // How often a caller waiting on a job asks whether to go on.
  static constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

  explicit OrderedQueue(WorkerPool& pool) : pool_(pool), shared_(std::make_shared<Shared>()) {}
  // Waits for every started job: none may outlive what it works on.
  ~OrderedQueue() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->running == 0; });
  }
  OrderedQueue(const OrderedQueue&) = delete;
  OrderedQueue& operator=(const OrderedQueue&) = delete;

  // Started and not yet taken.
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Runs work(*job) on the pool (on the caller, at once, with a pool of one).
  // An exception that escapes `work` is kept and rethrown by take_oldest().
  void start(std::unique_ptr<Job> job, std::function<void(Job&)> work) {
    auto entry = std::make_shared<Entry>();
    entry->job = std::move(job);
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      ++shared_->running;
    }
    entries_.push_back(entry);
    try {
      submit(entry, std::move(work));
    } catch (...) {
      entries_.pop_back();
      std::lock_guard<std::mutex> lock(shared_->mutex);
      --shared_->running;
      throw;
    }
  }

  // Whether the oldest job has finished, without waiting.
  bool oldest_done() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return !entries_.empty() && entries_.front()->done;
  }

  // The oldest job once it has finished; nullptr, leaving it queued, as
  // soon as keep_waiting (asked at least every POLL_INTERVAL) says stop.
  std::unique_ptr<Job> take_oldest(const std::function<bool()>& keep_waiting) {
    std::shared_ptr<Entry> entry = entries_.front();
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      while (!entry->done) {
        shared_->changed.wait_for(lock, POLL_INTERVAL);
        if (entry->done) break;
        lock.unlock();
        const bool go_on = keep_waiting();
        lock.lock();
        if (!go_on) return nullptr;
      }
    }
    entries_.pop_front();
    if (entry->failure) std::rethrow_exception(entry->failure);
    return std::move(entry->job);
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0;
  };
  struct Entry {
    std::unique_ptr<Job> job;
    std::exception_ptr failure;  // guarded by Shared::mutex until done
    bool done = false;           // guarded by Shared::mutex
  };

  void submit(std::shared_ptr<Entry> entry, std::function<void(Job&)> work) {
    pool_.submit([shared = shared_, entry = std::move(entry), work = std::move(work)] {
      std::exception_ptr failure;
      try {
        work(*entry->job);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(shared->mutex);
      entry->failure = failure;
      entry->done = true;
      --shared->running;
      shared->changed.notify_all();
    });
  }

  WorkerPool& pool_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Entry>> entries_;  // touched only by the calling thread
};

}  // namespace plom::platform
