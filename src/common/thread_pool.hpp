#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/invoke.hpp"
#include "common/result.hpp"

// A bounded pool of worker threads for blocking work (file and header reads, listings, copies, SQL
// statements; the decodes have a lane of their own, decode/decode_lane.hpp). Tasks run in
// submission order as workers free up; the pool owns no result delivery: each task calls its own
// responder. A task that throws ends neither its worker nor the process: what it threw becomes the
// rejection of the call it was answering (the `rejects` responder), or a line on the error output
// when it answers none.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t workers);
  // As `stop` without a bound on the wait.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Any thread. After `stop` the task is destroyed unrun, on the caller's thread. `rejects` is the
  // responder of the call the task answers, told only if the task throws (a responder that has
  // answered already ignores it); null for a task that answers no call.
  void submit(std::function<void()> task, Responder rejects = nullptr);

  // For a task whose answer is not a Response (a scheme request's reply, an asset's body): `answer`
  // is told exactly once, on the worker, with what `work` returned, or with the failure text when
  // `work` throws. Any thread, as `submit`.
  template <typename T>
  void submit_answer(std::function<Result<T>()> work, std::function<void(Result<T>)> answer);

  // The page's text for a call whose task threw `what`.
  static std::string failure_text(const std::string& what);

  // Main thread, once the program is quitting: tasks not yet started are destroyed unrun (on this
  // thread), and the tasks that are running are waited for, at most `wait` in all. True when no
  // task runs any more (the workers have then ended); false when some task outlasted the wait and
  // still runs, so that everything it uses must be left in place.
  bool stop(std::chrono::milliseconds wait);

  // The process-wide pool for asynchronous commands.
  static ThreadPool& blocking();

 private:
  struct Task {
    std::function<void()> work;
    Responder rejects;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

template <typename T>
void ThreadPool::submit_answer(std::function<Result<T>()> work, std::function<void(Result<T>)> answer) {
  struct Once {
    std::function<void(Result<T>)> answer;
    std::atomic<bool> told{false};
    void operator()(Result<T> r) {
      if (!told.exchange(true)) answer(std::move(r));
    }
  };
  auto once = std::make_shared<Once>();
  once->answer = std::move(answer);
  submit([work = std::move(work), once] { (*once)(work()); },
         [once](Response r) { (*once)(fail(r.json.get<std::string>())); });
}
