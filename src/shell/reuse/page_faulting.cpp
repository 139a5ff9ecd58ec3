#include "shell/reuse/page_faulting.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "shell/reuse/prefault.hpp"

namespace reuse {

namespace {

struct Task {
  std::shared_ptr<PageFaulting::Work> work;
  std::size_t index;
};

void fault_in(std::uint8_t* data, std::size_t size) {
  prefault::populate(data, size);
  // One write a page is enough for the machine to have it; the buffer is zero already, and so it
  // stays. Pages that came as huge pages need no more than this, where a memset wrote them whole.
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  volatile std::uint8_t* bytes = data;
  for (std::size_t at = 0; at < size; at += page) bytes[at] = 0;
  if (size) bytes[size - 1] = 0;
}

struct Range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool holds(std::uintptr_t b, std::uintptr_t e) const { return begin <= b && e <= end; }
};

// Private anonymous read-write mappings of this process that held a buffer (main thread only): a
// huge page is offered only within the mapping the buffer lies in.
std::vector<Range>& mappings() {
  static auto* found = new std::vector<Range>();
  return *found;
}

bool mapping_of(std::uintptr_t at, Range& out) {
  for (const auto& m : mappings()) {
    if (m.holds(at, at + 1)) {
      out = m;
      return true;
    }
  }
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char perms[5] = {};
    unsigned long offset = 0;
    unsigned long inode = 1;
    char device[16] = {};
    if (std::sscanf(line, "%lx-%lx %4s %lx %15s %lu", &begin, &end, perms, &offset, device, &inode) != 6) continue;
    if (at < begin || at >= end) continue;
    found = std::strcmp(perms, "rw-p") == 0 && inode == 0 && !std::strchr(line, '[');
    if (found) out = Range{begin, end};
    break;
  }
  (void)std::fclose(maps);
  if (!found) return false;
  auto& kept = mappings();
  if (kept.size() >= 16) kept.erase(kept.begin());
  kept.push_back(out);
  return true;
}

// Extents offered lately, so a buffer beside the last one costs no call.
std::vector<Range>& offered() {
  static auto* ranges = new std::vector<Range>();
  return *ranges;
}

}  // namespace

void PageFaulting::offer_huge_pages(void* data, std::size_t size) {
  if (!data || size < huge_from) return;
  constexpr std::uintptr_t extent = prefault::huge_page;
  auto at = reinterpret_cast<std::uintptr_t>(data);
  Range mapping;
  if (!mapping_of(at, mapping)) return;
  std::uintptr_t begin = std::max(at & ~(extent - 1), mapping.begin);
  std::uintptr_t end = std::min((at + size + extent - 1) & ~(extent - 1), mapping.end);
  if (end <= begin) return;
  auto& done = offered();
  for (const auto& r : done) {
    if (r.holds(begin, end)) return;
  }
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
  if (!done.empty() && done.back().end >= begin && done.back().begin <= end) {
    done.back() = Range{std::min(done.back().begin, begin), std::max(done.back().end, end)};
  } else {
    if (done.size() >= 32) done.erase(done.begin());
    done.push_back(Range{begin, end});
  }
}

PageFaulting& PageFaulting::shared() {
  // Never destroyed: its threads may still be finishing a part at exit.
  static auto* faulting = new PageFaulting();
  return *faulting;
}

std::shared_ptr<PageFaulting::Work> PageFaulting::start(void* data, std::size_t size, std::function<void()> on_done) {
  if (!pool_) pool_ = g_thread_pool_new(&PageFaulting::run_part, nullptr, threads, FALSE, nullptr);
  if (!pool_ || !data || size == 0) return nullptr;
  // Before any part is faulted in: a huge page is had only by a fault into an empty extent.
  offer_huge_pages(data, size);
  auto work = std::make_shared<Work>();
  work->on_done = std::move(on_done);
  // Whole pages to each part, so no two threads write into one page.
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, size / worth_from));
  std::size_t share = (size / parts + page - 1) / page * page;
  std::size_t count = (size + share - 1) / share;
  work->parts = std::make_unique<Work::Part[]>(count);
  work->part_count = count;
  work->parts_left = count;
  auto* bytes = static_cast<std::uint8_t*>(data);
  for (std::size_t i = 0; i < count; ++i) {
    work->parts[i].begin = bytes + i * share;
    work->parts[i].size = std::min(share, size - i * share);
  }
  for (std::size_t i = 0; i < count; ++i) g_thread_pool_push(pool_, new Task{work, i}, nullptr);
  return work;
}

void PageFaulting::finish_part(const std::shared_ptr<Work>& work) {
  if (--work->parts_left > 0) return;
  g_mutex_lock(&work->mutex);
  work->done = true;
  g_cond_broadcast(&work->cond);
  g_mutex_unlock(&work->mutex);
  if (!work->on_done) return;
  // Back on the main thread, which alone touches what the work was for.
  auto* held = new std::shared_ptr<Work>(work);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer h) -> gboolean {
        auto* w = static_cast<std::shared_ptr<Work>*>(h);
        (*w)->on_done();
        delete w;
        return G_SOURCE_REMOVE;
      },
      held, nullptr);
}

void PageFaulting::run_part(gpointer t, gpointer) {
  auto* task = static_cast<Task*>(t);
  auto work = std::move(task->work);
  auto& part = work->parts[task->index];
  delete task;
  // The main thread may have taken it meanwhile (see help).
  if (part.taken.exchange(true)) return;
  fault_in(part.begin, part.size);
  finish_part(work);
}

void PageFaulting::help(const std::shared_ptr<Work>& work) {
  for (std::size_t i = 0; i < work->part_count; ++i) {
    auto& part = work->parts[i];
    if (part.taken.exchange(true)) continue;
    fault_in(part.begin, part.size);
    finish_part(work);
  }
  g_mutex_lock(&work->mutex);
  while (!work->done) g_cond_wait(&work->cond, &work->mutex);
  g_mutex_unlock(&work->mutex);
}

void PageFaulting::now(void* data, std::size_t size) {
  // The caller's thread takes the parts no other thread has got to, so the buffer gets its pages
  // even while the machine is too busy to run the other threads soon.
  if (auto work = start(data, size, nullptr)) {
    help(work);
  } else {
    offer_huge_pages(data, size);
    fault_in(static_cast<std::uint8_t*>(data), size);
  }
}

}  // namespace reuse
