#include "platform/worker_pool.h"

#include <chrono>
#include <memory>

namespace plom::platform {

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::submit(std::function<void()> task) {
  if (workers_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to do
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

namespace {

// How often a caller waiting on the pool asks whether to go on.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

// Which items of a run have finished, shared with the tasks; it outlives
// the run if a task is still finishing when the caller returns.
struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> done;
  size_t running = 0;
};

}  // namespace

bool run_in_order(WorkerPool& pool, size_t count, size_t window,
                  const std::function<void(size_t)>& produce,
                  const std::function<bool(size_t)>& consume,
                  const std::function<bool()>& keep_waiting) {
  if (window == 0) window = 1;
  if (pool.threads() == 1) {
    for (size_t i = 0; i < count; ++i) {
      if (keep_waiting && !keep_waiting()) return false;
      produce(i);
      if (!consume(i)) return false;
    }
    return true;
  }

  auto completion = std::make_shared<Completion>();
  completion->done.assign(count, false);
  size_t started = 0;
  auto start_up_to = [&](size_t limit) {
    for (; started < limit && started < count; ++started) {
      {
        std::lock_guard<std::mutex> lock(completion->mutex);
        ++completion->running;
      }
      pool.submit([completion, &produce, i = started] {
        produce(i);
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->done[i] = true;
        --completion->running;
        completion->changed.notify_all();
      });
    }
  };
  // Waits for every started task, so none outlives the callbacks it uses.
  auto drain = [&] {
    std::unique_lock<std::mutex> lock(completion->mutex);
    completion->changed.wait(lock, [&] { return completion->running == 0; });
  };

  auto stop_asked = [&] { return keep_waiting && !keep_waiting(); };
  for (size_t i = 0; i < count; ++i) {
    start_up_to(i + window);
    {
      std::unique_lock<std::mutex> lock(completion->mutex);
      while (!completion->done[i]) {
        completion->changed.wait_for(lock, POLL_INTERVAL);
        lock.unlock();
        const bool stop = stop_asked();
        lock.lock();
        if (stop) {
          lock.unlock();
          drain();
          return false;
        }
      }
    }
    if (stop_asked() || !consume(i)) {
      drain();
      return false;
    }
  }
  return true;
}

}  // namespace plom::platform
