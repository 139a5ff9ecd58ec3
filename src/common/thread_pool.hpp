#pragma once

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
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> task);

  // The process-wide pool for asynchronous commands.
  static ThreadPool& blocking();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};
