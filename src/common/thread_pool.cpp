#include "common/thread_pool.hpp"

#include <algorithm>
#include <exception>
#include <iostream>

ThreadPool::ThreadPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { stop(std::chrono::milliseconds::max()); }

namespace {

// Runs one task; whatever it throws is caught here, on the worker, and reported to its call. The
// task's captures are destroyed by the caller, after this returns.
void run_guarded(const std::function<void()>& work, const Responder& rejects) {
  std::string what;
  try {
    work();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown error";
  }
  if (rejects) {
    try {
      rejects(Response::reject(ThreadPool::failure_text(what)));
      return;
    } catch (...) {
      // The responder itself failed: the line below is all that is left to say.
    }
  }
  std::cerr << "[pool] a background task failed: " + what + "\n";
}

}  // namespace

std::string ThreadPool::failure_text(const std::string& what) { return "the command failed: " + what; }

void ThreadPool::submit(std::function<void()> task, Responder rejects) {
  Task t{std::move(task), std::move(rejects)};
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      tasks_.push_back(std::move(t));
      t = Task{};
    }
  }
  if (t.work) return;  // destroyed here, outside the lock: its captures may do work of their own
  wake_.notify_one();
}

bool ThreadPool::stop(std::chrono::milliseconds wait) {
  std::deque<Task> dropped;
  bool finished = false;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
    wake_.notify_all();
    auto done = [this] { return running_ == 0; };
    if (wait == std::chrono::milliseconds::max()) {
      idle_.wait(lock, done);
      finished = true;
    } else {
      finished = idle_.wait_for(lock, wait, done);
    }
  }
  dropped.clear();
  if (!finished) return false;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  return true;
}

void ThreadPool::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_ || tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
    }
    run_guarded(task.work, task.rejects);
    task = Task{};
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

ThreadPool& ThreadPool::blocking() {
  // Decodes and listings block on disk; a few more workers than cores keeps the pipe full without
  // letting a burst of page requests start hundreds of threads.
  static ThreadPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency() + 2, 4, 32));
  return pool;
}
