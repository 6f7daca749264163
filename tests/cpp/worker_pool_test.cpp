#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace plom::platform {
namespace {

TEST(WorkerPool, AvailableCpusIsAtLeastOne) { EXPECT_GE(available_cpus(), 1u); }

TEST(WorkerPool, OneThreadRunsTasksOnTheCaller) {
  WorkerPool pool(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  pool.submit([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
}

class RunInOrder : public ::testing::TestWithParam<unsigned> {};

TEST_P(RunInOrder, ConsumesEveryItemInOrderWithinTheWindow) {
  WorkerPool pool(GetParam());
  constexpr size_t COUNT = 200;
  constexpr size_t WINDOW = 4;
  std::vector<int> produced(COUNT, 0);
  std::vector<size_t> consumed;
  std::atomic<size_t> furthest_started{0};
  const bool finished = run_in_order(
      pool, COUNT, WINDOW,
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
  WorkerPool pool(GetParam());
  std::atomic<int> running{0};
  std::vector<size_t> consumed;
  const bool finished = run_in_order(
      pool, 100, 8, [&](size_t) { ++running; --running; },
      [&](size_t i) {
        consumed.push_back(i);
        return i < 9;
      });
  EXPECT_FALSE(finished);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(consumed.size(), 10u);
}

TEST_P(RunInOrder, StopsWhenTheObserverSaysSo) {
  WorkerPool pool(GetParam());
  int polls = 0;
  size_t consumed = 0;
  const bool finished = run_in_order(
      pool, 100, 4, [](size_t) {}, [&](size_t) { ++consumed; return true; },
      [&] { return ++polls < 5; });
  EXPECT_FALSE(finished);
  EXPECT_LT(consumed, 100u);
}

INSTANTIATE_TEST_SUITE_P(Threads, RunInOrder, ::testing::Values(1u, 2u, 4u));

}  // namespace
}  // namespace plom::platform
