// One pool of worker threads for the whole process, and the groups of tasks
// that calls hand to it. Work that may run in parallel goes to the pool;
// whatever must happen in order (writing, reporting the first error) stays
// on the calling thread, so results never depend on how many threads there
// are (see ordered_queue.h for the ordered pipeline built on this).
//
// One pool, shared. Every call from every Python thread uses the same
// workers, so the threads of the process stay at most those of the
// interpreter plus the pool's, however many calls run at once. The pool is
// started on first use with the workers that call asks for (its thread
// count less the calling thread); a later call asking for more (a larger
// PLOM_THREADS) starts the difference, and the pool never shrinks, so it
// holds as many workers as the largest call has wanted, at most 64 (the
// module's cap). A call still runs on at most the threads it asked for,
// counting itself: its task group takes no more workers than that, and its
// windows bound what it keeps in flight, so results and memory are those of
// a pool of its own.
//
// Groups, and a waiting caller that helps. Each call queues its tasks in a
// TaskGroup of its own. Workers take groups in turn (the group served moves
// to the back of the line), so a call with many tasks queued does not starve
// one that came later, and within a group tasks start oldest first. A caller
// that waits for a task no worker has taken yet runs that task itself.
// Hence a call completes when no worker could be started at all (a
// single-thread call is simply its tasks run in order on the caller), and a
// wait from inside a pool task cannot deadlock the pool: whoever waits can
// always run what it waits for, and what a worker took is running. A caller
// runs only the task it waits for: never another call's, so a quick call
// never gets stuck in a long call's task, and never a later one of its own,
// which would hold up the work it has to do in order (writing, hashing)
// once the awaited task is done. It asks its observer before that task and
// after every sleep, so Ctrl-C is felt after at most one of its own tasks,
// which are kept short.
//
// Nothing outlives what it refers to. A task is queued in its group and
// refers to state of the call that owns the group; a group's destructor,
// which runs on every way out of the call, exceptions included, drops the
// tasks still queued and waits for those running, so once it returns no
// task of the call exists anywhere. Tasks must not throw (the ordered queue
// catches for them and hands the exception to the caller in its turn).
//
// Threads that cannot be started. When the system refuses a thread (a pids
// or process limit), the pool goes on with those it has, down to none, and
// does not try that count again: the calling threads do all the work.
//
// Where the time goes. With the environment variable PLOM_POOL_PROFILE set
// (to anything but empty), every task group prints one line to standard
// error as it ends: how long it lived, what its caller spent running its
// tasks and waiting for workers, and how long each worker was busy with it
// (the rest of the group's life it was idle, or serving other groups). It
// costs two clock reads per task, and nothing without the variable.
//
// After fork(). The child holds only the thread that forked; the pool's
// workers, and any lock they held, are gone. shared() notices the new
// process (platform/fork.h) and starts a fresh pool on first use there; the
// parent's pool is left untouched and never freed in the child, since its
// memory may be in any state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/progress.h"

namespace plom::platform {

// How many processors this process may run on; at least 1.
unsigned available_cpus();

class TaskGroup;

class WorkerPool {
 public:
  // Starts one thread running `body`; throws (std::system_error, as
  // std::thread does, or std::bad_alloc) when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;
  static std::thread start_thread(std::function<void()> body);

  // A pool of up to `workers` threads, as many as `starter` can start.
  explicit WorkerPool(unsigned workers, ThreadStarter starter = start_thread);
  // Stops and joins the workers; every group on the pool must be gone.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool, started on first use in this process, with at least
  // `workers` threads asked for. Never destroyed.
  static WorkerPool& shared(unsigned workers);

  // Tries to bring the pool to `workers` threads, unless that many were
  // asked for before.
  void grow(unsigned workers);
  // How many threads are running.
  unsigned workers();

 private:
  friend class TaskGroup;
  void work(unsigned index);
  // Puts `group` in line for a worker if it has a task queued and room for
  // another worker. With the pool's lock held.
  void offer(TaskGroup& group);
  void withdraw(TaskGroup& group);

  std::mutex mutex_;  // guards what follows, and every group's queue
  std::condition_variable work_offered_;
  // Groups waiting for a worker, served in turn: linked through the groups
  // themselves, so that queuing never allocates.
  TaskGroup* line_front_ = nullptr;
  TaskGroup* line_back_ = nullptr;
  bool stopping_ = false;

  std::mutex growth_mutex_;  // guards what follows
  ThreadStarter starter_;
  std::vector<std::thread> threads_;
  unsigned asked_ = 0;  // the most threads asked for so far
};

// One call's tasks on a pool. They run on at most `threads` threads at once,
// the calling thread included: up to threads - 1 workers, and the caller
// while it waits. With one thread they all run on the caller, and no pool is
// touched.
class TaskGroup {
 public:
  // How long a waiting caller sleeps at most before asking whether to go on.
  static constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

  // `pool`: null for the process's shared one, started or grown to
  // threads - 1 workers.
  TaskGroup(WorkerPool* pool, unsigned threads);
  // Drops the tasks not started and waits for those running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task`, which sets `done` as its last act; workers start the
  // group's tasks oldest first. It must not throw.
  void submit(const std::atomic<bool>& done, std::function<void()> task);

  // Returns true once `done` (that of a task of this group) is set. If no
  // worker has taken that task yet, the caller runs it itself; otherwise it
  // sleeps until the task finishes, POLL_INTERVAL at most at a time. It asks
  // `keep_waiting`, if given, first and after each sleep, and returns false
  // as soon as that says stop.
  bool wait(const std::atomic<bool>& done, const std::function<bool()>& keep_waiting);

 private:
  friend class WorkerPool;
  std::mutex& mutex() { return pool_ != nullptr ? pool_->mutex_ : own_mutex_; }
  void report_profile() const;

  unsigned max_workers_;
  WorkerPool* pool_;  // null: every task runs on the caller
  std::mutex own_mutex_;  // when there is no pool

  struct Task {
    const std::atomic<bool>* done;
    std::function<void()> run;
  };

  // Guarded by mutex().
  std::deque<Task> queued_;
  unsigned on_workers_ = 0;  // tasks running on workers
  bool in_line_ = false;     // in the pool's line for a worker
  // With PLOM_POOL_PROFILE: nanoseconds spent, by the caller and by each
  // worker (by its index in the pool), and tasks run.
  struct Profile {
    uint64_t started = 0;
    uint64_t caller_running = 0;
    uint64_t caller_waiting = 0;
    uint64_t caller_tasks = 0;
    uint64_t worker_tasks = 0;
    std::vector<uint64_t> worker_busy;
  };
  std::unique_ptr<Profile> profile_;
  TaskGroup* line_previous_ = nullptr;
  TaskGroup* line_next_ = nullptr;
  std::condition_variable task_finished_;  // a worker finished one of the tasks
};

}  // namespace plom::platform

namespace plom {

// How an operation may run: on how many threads, and who watches it.
struct RunOptions {
  unsigned threads = 1;
  ProgressObserver* observer = nullptr;  // none by default
  // Where its workers come from; null: the process's shared pool.
  platform::WorkerPool* pool = nullptr;
};

}  // namespace plom
