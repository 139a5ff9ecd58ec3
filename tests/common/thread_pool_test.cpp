#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace {

// Counts how many of its kind were destroyed.
struct Tracked {
  explicit Tracked(std::shared_ptr<std::atomic<int>> count) : destroyed(std::move(count)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { ++*destroyed; }
  std::shared_ptr<std::atomic<int>> destroyed;
};

TEST(ThreadPoolStop, DropsQueuedTasksUnrunAndWaitsForTheRunningOne) {
  ThreadPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_finished{false};
  pool.submit([&] {
    started.set_value();
    released.wait();
    first_finished = true;
  });
  started.get_future().wait();

  std::atomic<int> ran{0};
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 5; ++i) {
    pool.submit([&ran, t = std::make_shared<Tracked>(destroyed)] { ++ran; });
  }
  // The running task holds the pool past a short wait: the stop says so and leaves it running.
  EXPECT_FALSE(pool.stop(std::chrono::milliseconds(50)));
  EXPECT_EQ(*destroyed, 5) << "the queued tasks are destroyed without running";
  EXPECT_FALSE(first_finished);

  release.set_value();
  EXPECT_TRUE(pool.stop(std::chrono::milliseconds::max()));
  EXPECT_TRUE(first_finished);
  EXPECT_EQ(ran, 0);

  // Nothing submitted after the stop runs; it is destroyed on the submitting thread.
  pool.submit([&ran, t = std::make_shared<Tracked>(destroyed)] { ++ran; });
  EXPECT_EQ(*destroyed, 6);
  EXPECT_EQ(ran, 0);
}

TEST(ThreadPoolStop, AnIdlePoolStopsAtOnceAndItsDestructorAfterwardsIsHarmless) {
  auto pool = std::make_unique<ThreadPool>(3);
  std::promise<int> answer;
  pool->submit([&] { answer.set_value(7); });
  EXPECT_EQ(answer.get_future().get(), 7);
  EXPECT_TRUE(pool->stop(std::chrono::milliseconds(5000)));
  pool.reset();
}

}  // namespace
