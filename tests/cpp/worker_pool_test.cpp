#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ordered_queue.h"

namespace plom::platform {
namespace {

// Starts real threads until `allowed` have started, then refuses as the
// system does when a process or pids limit is reached.
WorkerPool::ThreadStarter refusing_after(unsigned allowed, std::atomic<unsigned>& attempts) {
  return [allowed, &attempts](std::function<void()> body) {
    if (attempts++ >= allowed) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
}

TEST(WorkerPool, AvailableCpusIsAtLeastOne) { EXPECT_GE(available_cpus(), 1u); }

TEST(WorkerPool, OneThreadRunsTasksOnTheCaller) {
  WorkerPool pool(2);
  TaskGroup tasks(&pool, 1);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  std::atomic<bool> done{false};
  tasks.submit(done, [&] {
    ran_on = std::this_thread::get_id();
    done = true;
  });
  EXPECT_TRUE(tasks.wait(done, {}));
  EXPECT_EQ(ran_on, caller);
}

TEST(WorkerPool, RunsWithTheThreadsThatCouldStartAndAsksOnlyForMore) {
  std::atomic<unsigned> attempts{0};
  WorkerPool pool(4, refusing_after(1, attempts));
  EXPECT_EQ(pool.workers(), 1u);
  EXPECT_EQ(attempts.load(), 2u);
  pool.grow(4);  // refused before: not asked again
  EXPECT_EQ(attempts.load(), 2u);
  pool.grow(6);
  EXPECT_EQ(attempts.load(), 3u);
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(WorkerPool, AWaitInsideATaskCannotDeadlockThePool) {
  // One worker, and every task waits on a pipeline of its own: the waiters
  // run their own tasks.
  WorkerPool pool(1);
  std::atomic<size_t> inner_items{0};
  const bool finished = run_in_order(
      &pool, 2, 6, 3,
      [&](size_t) {
        run_in_order(&pool, 2, 5, 2, [&](size_t) { ++inner_items; }, [](size_t) { return true; });
      },
      [](size_t) { return true; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(inner_items.load(), 30u);
}

TEST(WorkerPool, GroupsTakeTurnsForTheWorkers) {
  WorkerPool pool(1);
  std::atomic<unsigned> first_group_ran{0};
  constexpr unsigned FIRST_TASKS = 50;
  std::vector<std::atomic<bool>> first_done(FIRST_TASKS);
  TaskGroup first(&pool, 2);
  for (unsigned i = 0; i < FIRST_TASKS; ++i) {
    first.submit(first_done[i], [&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++first_group_ran;
      first_done[i] = true;
    });
  }
  TaskGroup second(&pool, 2);
  std::atomic<bool> second_done{false};
  const unsigned ran_before = first_group_ran.load();
  std::atomic<unsigned> ran_when_served{0};
  second.submit(second_done, [&] {
    ran_when_served = first_group_ran.load();
    second_done = true;
  });
  // The worker alone serves the second group: this thread does not help.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!second_done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(second_done);
  EXPECT_LE(ran_when_served.load(), ran_before + 2);
  for (const std::atomic<bool>& done : first_done) EXPECT_TRUE(first.wait(done, {}));
}

// Pools to run pipelines on: the shared one, a few workers, and one where no
// thread could be started, so the caller does everything.
struct PoolCase {
  const char* name;
  unsigned workers;        // asked for
  unsigned threads_start;  // how many the system lets start
  unsigned threads;        // per pipeline, counting the caller
};

class RunInOrder : public ::testing::TestWithParam<PoolCase> {
 protected:
  void SetUp() override {
    if (GetParam().workers != 0) {
      pool_.emplace(GetParam().workers, refusing_after(GetParam().threads_start, attempts_));
    }
  }
  WorkerPool* pool() { return pool_ ? &*pool_ : nullptr; }
  unsigned threads() const { return GetParam().threads; }

 private:
  std::atomic<unsigned> attempts_{0};
  std::optional<WorkerPool> pool_;
};

TEST_P(RunInOrder, ConsumesEveryItemInOrderWithinTheWindow) {
  constexpr size_t COUNT = 200;
  constexpr size_t WINDOW = 4;
  std::vector<int> produced(COUNT, 0);
  std::vector<size_t> consumed;
  std::atomic<size_t> furthest_started{0};
  const bool finished = run_in_order(
      pool(), threads(), COUNT, WINDOW,
      [&](size_t i) {
        size_t seen = furthest_started.load();
        while (i > seen && !furthest_started.compare_exchange_weak(seen, i)) {
        }
        produced[i] = int(i) * 2;
      },
      [&](size_t i) {
        EXPECT_LT(furthest_started.load(), i + WINDOW);
        EXPECT_EQ(produced[i], int(i) * 2);
        consumed.push_back(i);
        return true;
      });
  EXPECT_TRUE(finished);
  ASSERT_EQ(consumed.size(), COUNT);
  for (size_t i = 0; i < COUNT; ++i) EXPECT_EQ(consumed[i], i);
}

TEST_P(RunInOrder, StopsWhenConsumeSaysSoAndWaitsForStartedWork) {
  std::atomic<int> running{0};
  std::vector<size_t> consumed;
  const bool finished = run_in_order(
      pool(), threads(), 100, 8, [&](size_t) { ++running; --running; },
      [&](size_t i) {
        consumed.push_back(i);
        return i < 9;
      });
  EXPECT_FALSE(finished);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(consumed.size(), 10u);
}

TEST_P(RunInOrder, StopsWhenTheObserverSaysSo) {
  int polls = 0;
  size_t consumed = 0;
  const bool finished = run_in_order(
      pool(), threads(), 100, 4, [](size_t) {}, [&](size_t) { ++consumed; return true; },
      [&] { return ++polls < 5; });
  EXPECT_FALSE(finished);
  EXPECT_LT(consumed, 100u);
}

// An exception from either side, on whichever thread, leaves the call at
// its item's turn, as on one thread, and no produce runs once the call is
// over: they use the callbacks and state of a frame that is gone by then.
TEST_P(RunInOrder, AnExceptionReachesTheCallerAtItsTurnAndNothingRunsAfter) {
  struct Thrower {
    const char* side;
    size_t at;
  };
  for (const Thrower thrower : {Thrower{"produce", 3}, Thrower{"consume", 3},
                                Thrower{"produce", 0}, Thrower{"consume", 59}}) {
    SCOPED_TRACE(std::string(thrower.side) + " at " + std::to_string(thrower.at));
    std::atomic<bool> call_over{false};
    std::atomic<int> ran_after{0};
    std::atomic<int> running{0};
    std::vector<size_t> consumed;
    try {
      // Temporaries, as at the real call sites: destroyed with the call.
      run_in_order(
          pool(), threads(), 60, 16,
          [&, thrower](size_t i) {
            ++running;
            if (call_over) ++ran_after;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --running;
            if (std::string_view(thrower.side) == "produce" && i == thrower.at) throw std::bad_alloc();
          },
          [&, thrower](size_t i) {
            if (std::string_view(thrower.side) == "consume" && i == thrower.at) throw std::bad_alloc();
            consumed.push_back(i);
            return true;
          });
      ADD_FAILURE() << "no exception";
    } catch (const std::bad_alloc&) {
    }
    call_over = true;
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(consumed.size(), thrower.at);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran_after.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pools, RunInOrder,
    ::testing::Values(PoolCase{"OneThread", 0, 0, 1}, PoolCase{"Shared", 0, 0, 4},
                      PoolCase{"TwoWorkers", 2, 2, 3}, PoolCase{"NoneStarted", 4, 0, 4},
                      PoolCase{"OneOfFourStarted", 4, 1, 5}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A child forked while the parent's workers are busy (their lock possibly
// held, tasks half done) starts a pool of its own and finishes its work.
TEST(WorkerPoolFork, TheChildGetsAFreshPool) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "this AddressSanitizer's allocator is not fork-safe: a child forked while "
                  "another thread allocates can hang inside it";
#endif
  std::atomic<bool> stop{false};
  auto busy_pipelines = [&] {
    while (!stop) run_in_order(nullptr, 3, 50, 6, [](size_t) {}, [](size_t) { return true; });
  };
  std::thread busy(busy_pipelines);
  for (int round = 0; round < 5; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(30);  // a hang is a failure, not a stuck suite
      std::vector<size_t> consumed;
      run_in_order(nullptr, 3, 100, 6, [](size_t) {}, [&](size_t i) {
        consumed.push_back(i);
        return true;
      });
      _exit(consumed.size() == 100 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  stop = true;
  busy.join();
}
#endif

}  // namespace
}  // namespace plom::platform
