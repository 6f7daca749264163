/*
 * Runs queued tasks on long-lived threads, with the waiting caller helping. A submitted task joins
 * its group's queue, and the group is linked into the pool's line; a worker unlinks the front
 * group, takes one task, links the group again if more can run, and executes the task with the
 * lock released. wait() takes the awaited task out of the same queue if it is still there. One
 * pool mutex guards the line together with the queues and running counts of the groups on it,
 * while thread creation has a separate mutex.
 */
#include "platform/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "platform/fork.h"

namespace plom::platform {

namespace {

bool profiling() {
  // Read once, on the first call; later changes to the environment have no effect.
  static const bool asked = [] {
    const char* setting = std::getenv("PLOM_POOL_PROFILE");
    return setting != nullptr && *setting != '\0';
  }();
  return asked;
}

uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Rounds to the nearest millisecond: 1,499,999 ns gives 1 and 1,500,000 ns gives 2.
std::string milliseconds(uint64_t ns) { return std::to_string((ns + 500'000) / 1'000'000); }

}  // namespace

std::thread WorkerPool::start_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

WorkerPool::WorkerPool(unsigned workers, ThreadStarter starter) : starter_(std::move(starter)) {
  grow(workers);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a worker that has just found nothing to do cannot miss the
    // notification before it sleeps.
    stopping_ = true;
  }
  work_offered_.notify_all();
  std::lock_guard growing(growth_mutex_);
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::grow(unsigned workers) {
  std::lock_guard growing(growth_mutex_);
  if (workers <= asked_) return;
  // Recorded before any thread starts, so a refusal counts as asked. If 8 were asked for and 3
  // started, grow(8) returns at once, while grow(9) tries again from the fourth.
  asked_ = workers;
  try {
    // Reserved first: a started thread must never be dropped while joinable.
    threads_.reserve(workers);
    while (threads_.size() < workers) {
      const unsigned index = unsigned(threads_.size());
      threads_.push_back(starter_([this, index] { work(index); }));
    }
  } catch (const std::system_error&) {
    // Refused by the system: the pool goes on with the threads it has.
  } catch (const std::bad_alloc&) {
  }
}

unsigned WorkerPool::workers() {
  std::lock_guard growing(growth_mutex_);
  return unsigned(threads_.size());
}

namespace {

// The process's pool, made afresh in each process that uses it.
struct SharedPool {
  explicit SharedPool(uint64_t generation) : generation(generation) {}
  const uint64_t generation;
  std::mutex mutex;
  WorkerPool* pool = nullptr;  // guarded by mutex
};

std::atomic<SharedPool*> shared_pool{nullptr};

}  // namespace

WorkerPool& WorkerPool::shared(unsigned workers) {
  SharedPool& slot = this_process_state(shared_pool);
  std::lock_guard lock(slot.mutex);
  if (slot.pool == nullptr) {
    // Built under the slot's lock, so callers arriving together share one pool.
    slot.pool = new WorkerPool(workers);
  } else {
    slot.pool->grow(workers);
  }
  return *slot.pool;
}

void WorkerPool::offer(TaskGroup& group) {
  // Makes repeated calls harmless: a group is linked at most once. One already at its worker limit
  // stays out until a finishing worker offers it again.
  if (group.in_line_ || group.queued_.empty() || group.on_workers_ >= group.max_workers_) return;
  group.line_previous_ = line_back_;
  group.line_next_ = nullptr;
  (line_back_ != nullptr ? line_back_->line_next_ : line_front_) = &group;
  line_back_ = &group;
  group.in_line_ = true;
  // One wake-up per link is enough: with five tasks queued, the woken worker offers the group
  // again and so wakes the next.
  work_offered_.notify_one();
}

void WorkerPool::withdraw(TaskGroup& group) {
  if (!group.in_line_) return;
  (group.line_previous_ != nullptr ? group.line_previous_->line_next_ : line_front_) =
      group.line_next_;
  (group.line_next_ != nullptr ? group.line_next_->line_previous_ : line_back_) =
      group.line_previous_;
  // The group's own links are left stale; in_line_ alone tells whether they count, and offer()
  // rewrites both.
  group.in_line_ = false;
}

void WorkerPool::work(unsigned index) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_offered_.wait(lock, [this] { return stopping_ || line_front_ != nullptr; });
    if (line_front_ == nullptr) return;  // stopping, and nothing left to do
    TaskGroup& group = *line_front_;
    withdraw(group);
    // A group in line has a task queued: offer() requires one, and whoever empties the queue also
    // withdraws the group.
    std::function<void()> task = std::move(group.queued_.front().run);
    group.queued_.pop_front();
    // Counted before unlocking, which keeps the group's destructor waiting while this worker still
    // uses the group.
    ++group.on_workers_;
    offer(group);  // to the back of the line, if it has more for another worker
    lock.unlock();
    const uint64_t started = group.profile_ ? now_ns() : 0;
    task();
    // Destroys the task's captures while the group still counts it as running, since they may
    // refer to state that goes away with the call.
    task = nullptr;
    const uint64_t busy = group.profile_ ? now_ns() - started : 0;
    lock.lock();
    if (group.profile_) {
      std::vector<uint64_t>& per_worker = group.profile_->worker_busy;
      if (per_worker.size() <= index) per_worker.resize(index + 1);
      per_worker[index] += busy;
      ++group.profile_->worker_tasks;
    }
    --group.on_workers_;
    offer(group);
    // Under the lock: a group waiting to be destroyed cannot go before this
    // worker is done with it.
    group.task_finished_.notify_all();
  }
}

// max_workers_ is declared before pool_, so it is set when pool_ is chosen. Four threads give
// three workers; zero or one gives none and no pool.
TaskGroup::TaskGroup(WorkerPool* pool, unsigned threads)
    : max_workers_(threads > 1 ? threads - 1 : 0),
      pool_(max_workers_ == 0        ? nullptr
            : pool != nullptr        ? pool
                                     : &WorkerPool::shared(max_workers_)) {
  if (profiling()) {
    profile_ = std::make_unique<Profile>();
    profile_->started = now_ns();
  }
}

TaskGroup::~TaskGroup() {
  // Declared before the lock, hence destroyed after it is released: the dropped tasks' destructors
  // run without the pool's mutex.
  std::deque<Task> dropped;
  std::unique_lock lock(mutex());
  dropped.swap(queued_);
  // Must precede the wait, which releases the lock: a worker finding this group in line would take
  // from an empty queue.
  if (pool_ != nullptr) pool_->withdraw(*this);
  task_finished_.wait(lock, [this] { return on_workers_ == 0; });
  if (profile_) report_profile();
}

void TaskGroup::report_profile() const {
  const Profile& profile = *profile_;
  std::string line = "plom pool: " + std::to_string(max_workers_ + 1) + " threads, " +
                     milliseconds(now_ns() - profile.started) + " ms: caller ran " +
                     std::to_string(profile.caller_tasks) + " tasks in " + milliseconds(profile.caller_running) +
                     " ms, waited " + milliseconds(profile.caller_waiting) + " ms; workers ran " +
                     std::to_string(profile.worker_tasks) + " tasks, busy (ms):";
  for (uint64_t busy : profile.worker_busy) line += " " + milliseconds(busy);
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

void TaskGroup::submit(const std::atomic<bool>& done, std::function<void()> task) {
  std::lock_guard lock(mutex());
  // The address of `done` is the key by which wait() finds the task, so the flag must not move.
  queued_.push_back({&done, std::move(task)});
  if (pool_ != nullptr) pool_->offer(*this);
}

bool TaskGroup::wait(const std::atomic<bool>& done, const std::function<bool()>& keep_waiting) {
  auto stop_asked = [&] { return keep_waiting && !keep_waiting(); };
  if (stop_asked()) return false;
  std::unique_lock lock(mutex());
  while (!done.load(std::memory_order_acquire)) {
    // Oldest first, the awaited task is at the front whenever it is queued.
    auto awaited = std::find_if(queued_.begin(), queued_.end(),
                                [&](const Task& task) { return task.done == &done; });
    if (awaited != queued_.end()) {
      std::function<void()> task = std::move(awaited->run);
      queued_.erase(awaited);
      // Keeps a group with an empty queue out of the line, as work() relies on.
      if (queued_.empty() && pool_ != nullptr) pool_->withdraw(*this);
      lock.unlock();
      const uint64_t started = profile_ ? now_ns() : 0;
      task();
      if (profile_) {
        // Workers update the same profile under this lock.
        std::lock_guard relock(mutex());
        profile_->caller_running += now_ns() - started;
        ++profile_->caller_tasks;
      }
      return true;
    }
    const uint64_t sleep_started = profile_ ? now_ns() : 0;
    // Any finished task, or a spurious wake-up, can end this sleep, so the loop checks the flag
    // and the queue again.
    task_finished_.wait_for(lock, POLL_INTERVAL);
    if (profile_) profile_->caller_waiting += now_ns() - sleep_started;
    // Checked before asking whether to stop, so a task that finished during the sleep is reported
    // as done.
    if (done.load(std::memory_order_acquire)) break;
    lock.unlock();
    if (stop_asked()) return false;
    lock.lock();
  }
  return true;
}

}  // namespace plom::platform
