#pragma once

// Gives a large buffer its pages before a copy into it. On the machines this runs on, a page the
// process has not had before costs microseconds to fault in, so a buffer of megabytes costs tens of
// milliseconds, most of it waiting on the kernel; faulting disjoint parts on several threads at once
// took a third of that. The pages are faulted in with one call per part (where the kernel has it)
// and then written once: a copy into pages that were only faulted in still ran many times slower
// here than into pages written before. What is written is zero, which a new engine buffer holds.
//
// Started from the web process's main thread; the parts run on a few threads of their own.

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace webext {

class PageFaulting {
 public:
  // One buffer being given its pages. The caller keeps the buffer alive until `done`.
  struct Work {
    void* data = nullptr;
    std::size_t size = 0;
    std::atomic<int> parts_left{0};
    GMutex mutex;
    GCond cond;
    bool done = false;  // under the mutex
    // Run on the main thread once every part is done, unless it is empty.
    std::function<void()> on_done;
    Work() {
      g_mutex_init(&mutex);
      g_cond_init(&cond);
    }
    ~Work() {
      g_mutex_clear(&mutex);
      g_cond_clear(&cond);
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
  };

  // Buffers smaller than this are faulted in by their copy; parts are at least this large.
  static constexpr std::size_t worth_from = 1024u * 1024;
  static constexpr int threads = 4;

  static PageFaulting& shared();

  // Starts giving [data, data + size) its pages; `on_done` runs on the main thread afterwards.
  // With `kept_part`, the first part is left to the caller (named there) and not counted in the
  // work. Null when no thread could be had (the copy then faults the pages in itself).
  std::shared_ptr<Work> start(void* data, std::size_t size, std::function<void()> on_done,
                              std::pair<std::uint8_t*, std::size_t>* kept_part = nullptr);
  // Waits until `work` is done (its `on_done` still runs later, from the main loop).
  static void wait(Work& work);
  // Gives [data, data + size) its pages and returns when they are in.
  void now(void* data, std::size_t size);

 private:
  PageFaulting() = default;
  static void run_part(gpointer part, gpointer);
  GThreadPool* pool_ = nullptr;
};

}  // namespace webext
