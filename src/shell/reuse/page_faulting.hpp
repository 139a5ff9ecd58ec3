#pragma once

// Gives a large buffer its pages before a copy into it. On the machines this runs on, a page the
// process has not had before costs microseconds to fault in, so a buffer of megabytes costs tens of
// milliseconds, most of it waiting on the kernel; faulting disjoint parts on several threads at once
// took a third of that. The pages are faulted in with one call per part (where the kernel has it)
// and then written once each: on the virtual machines here the call maps a page whose memory the
// host has not given yet, and the first touch of it still cost microseconds, in the copy if not
// before. What is written is zero, which a new engine buffer holds.
//
// A new engine buffer of the sizes replies have is, unless the engine reuses memory it freed,
// memory it has just taken from the kernel with none of its pages in yet, and it is offered huge
// pages first (offer_huge_pages): one fault then gives 2 MiB, where 512 faults of small pages cost
// more than the copy several times over. The engine places such buffers one after another, so the
// extents at a buffer's ends are offered whole, within the mapping the buffer lies in: the next
// buffer gets what is left of them. What no page size saves is the first touch of memory that the
// machine hands out anew (a virtual machine whose host took the free memory back): about 2.5 ms a
// MiB here under load, paid by whoever touches the buffer first.
//
// Started from the web process's main thread; the parts run on a few threads of their own.

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace reuse {

class PageFaulting {
 public:
  // One buffer being given its pages, in parts that any of the threads (or the main thread, see
  // `help`) take. The caller keeps the buffer alive until `done`.
  struct Work {
    struct Part {
      std::uint8_t* begin = nullptr;
      std::size_t size = 0;
      std::atomic<bool> taken{false};
    };
    std::unique_ptr<Part[]> parts;
    std::size_t part_count = 0;
    std::atomic<std::size_t> parts_left{0};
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
  // Null when no thread could be had (the copy then faults the pages in itself).
  std::shared_ptr<Work> start(void* data, std::size_t size, std::function<void()> on_done);
  // Faults in the parts of `work` that no thread has taken yet, then waits for the others, so the
  // buffer is ready however busy the machine is (its `on_done` still runs later, from the main
  // loop).
  static void help(const std::shared_ptr<Work>& work);
  // Gives [data, data + size) its pages and returns when they are in.
  void now(void* data, std::size_t size);

  // Buffers from this size up are offered huge pages (see offer_huge_pages).
  static constexpr std::size_t huge_from = 256u * 1024;
  // Offers huge pages to the 2 MiB extents that [data, data + size) lies in, before the buffer is
  // first touched (main thread only).
  static void offer_huge_pages(void* data, std::size_t size);

 private:
  PageFaulting() = default;
  static void run_part(gpointer part, gpointer);
  static void finish_part(const std::shared_ptr<Work>& work);
  GThreadPool* pool_ = nullptr;
};

}  // namespace reuse
