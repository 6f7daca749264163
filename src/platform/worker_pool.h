// A small fixed set of worker threads, and an ordered pipeline on top of it.
// Work that may run in parallel is handed to the pool; whatever must happen
// in order (writing, reporting the first error) stays on the calling thread,
// so results never depend on how many threads there are.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plom::platform {

// How many processors this process may run on; at least 1.
unsigned available_cpus();

class WorkerPool {
 public:
  // `threads` counts the calling thread: a pool of 1 starts no thread and
  // runs each task inside submit(), on the caller.
  explicit WorkerPool(unsigned threads);
  // Finishes every queued task, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return unsigned(workers_.size()) + 1; }
  // Tasks must not throw: they run where nothing can catch for them.
  void submit(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Runs produce(i) for i = 0 .. count-1 on the pool, at most `window` items
// ahead of consume(i), which runs on the calling thread for each i in order
// once produce(i) has finished. produce(i) may only touch item i's own
// state. When consume returns false, or keep_waiting returns false (it is
// asked at least every `poll_interval` while the caller waits), nothing more
// is started and the call returns false once every started produce has
// finished. With a pool of one thread the two simply alternate.
bool run_in_order(WorkerPool& pool, size_t count, size_t window,
                  const std::function<void(size_t)>& produce,
                  const std::function<bool(size_t)>& consume,
                  const std::function<bool()>& keep_waiting = {});

}  // namespace plom::platform
