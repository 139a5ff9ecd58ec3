#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

TEST(ThreadPoolFailure, ATaskThatThrowsRejectsItsCallAndTheWorkerGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> task;
    std::string rejection;  // the page's text
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("disk on fire"); },
       ThreadPool::failure_text("disk on fire")},
      {"a library's own exception type", [] { throw std::out_of_range("index 9"); },
       ThreadPool::failure_text("index 9")},
      {"something that is no exception", [] { throw 42; }, ThreadPool::failure_text("an unknown error")},
  };
  // One worker: the task after each failing one runs on the same thread, so that thread lived on.
  ThreadPool pool(1);
  for (const auto& c : cases) {
    std::promise<Response> rejected;
    pool.submit(c.task, [&rejected](Response r) { rejected.set_value(std::move(r)); });
    Response r = rejected.get_future().get();
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.json, c.rejection) << c.name;
    std::promise<int> next;
    pool.submit([&next] { next.set_value(1); });
    EXPECT_EQ(next.get_future().get(), 1) << c.name;
  }
}

TEST(ThreadPoolFailure, ATaskThatAnswersNoCallMayThrowToo) {
  ThreadPool pool(1);
  pool.submit([] { throw std::runtime_error("nobody to tell"); });
  std::promise<int> next;
  pool.submit([&next] { next.set_value(2); });
  EXPECT_EQ(next.get_future().get(), 2);
}

TEST(ThreadPoolFailure, ATaskThatAnswersIsNotAnsweredAgain) {
  ThreadPool pool(1);
  std::promise<int> done;
  std::atomic<int> answers{0};
  pool.submit([&] { ++answers; }, [&](Response) { ++answers; });
  pool.submit([&done] { done.set_value(0); });
  done.get_future().get();
  EXPECT_EQ(answers, 1) << "the rejection is told only when the task throws";
}

TEST(ThreadPoolFailure, AnAnswerOtherThanAResponseIsToldOnceWithTheValueOrTheFailure) {
  struct Case {
    const char* name;
    std::function<Result<int>()> work;
    Result<int> told;
  };
  const Case cases[] = {
      {"a value", [] { return Result<int>(5); }, 5},
      {"an error of its own", []() -> Result<int> { return fail("no such entry"); }, fail("no such entry")},
      {"a throw", []() -> Result<int> { throw std::length_error("vector too long"); },
       fail(ThreadPool::failure_text("vector too long"))},
  };
  ThreadPool pool(1);
  for (const auto& c : cases) {
    std::vector<Result<int>> told;
    pool.submit_answer<int>(c.work, [&told](Result<int> r) { told.push_back(std::move(r)); });
    std::promise<void> next;
    pool.submit([&next] { next.set_value(); });
    next.get_future().get();  // one worker: the task before has ended, rejection and all
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0], c.told) << c.name;
  }
  // An answer that throws on its way out is not told again: it was told.
  std::atomic<int> answers{0};
  pool.submit_answer<int>([] { return Result<int>(1); },
                          [&answers](Result<int>) {
                            ++answers;
                            throw std::runtime_error("the reply could not be sent");
                          });
  std::promise<void> next;
  pool.submit([&next] { next.set_value(); });
  next.get_future().get();  // one worker: the task before has ended, rejection and all
  EXPECT_EQ(answers, 1);
}

}  // namespace
