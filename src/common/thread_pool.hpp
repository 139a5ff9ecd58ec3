#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A bounded pool of worker threads for blocking work (file and header reads, listings, copies, SQL
// statements; the decodes have a lane of their own, decode/decode_lane.hpp). Tasks run in
// submission order as workers free up; the pool owns no result delivery: each task calls its own
// responder.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t workers);
  // As `stop` without a bound on the wait.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Any thread. After `stop` the task is destroyed unrun, on the caller's thread.
  void submit(std::function<void()> task);

  // Main thread, once the program is quitting: tasks not yet started are destroyed unrun (on this
  // thread), and the tasks that are running are waited for, at most `wait` in all. True when no
  // task runs any more (the workers have then ended); false when some task outlasted the wait and
  // still runs, so that everything it uses must be left in place.
  bool stop(std::chrono::milliseconds wait);

  // The process-wide pool for asynchronous commands.
  static ThreadPool& blocking();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};
