#include "shell/webext/page_faulting.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/prefault.hpp"

namespace webext {

namespace {

struct Part {
  std::shared_ptr<PageFaulting::Work> work;
  std::uint8_t* begin;
  std::size_t size;
};

void fault_in(std::uint8_t* data, std::size_t size) {
  prefault::populate(data, size);
  std::memset(data, 0, size);
}

}  // namespace

PageFaulting& PageFaulting::shared() {
  // Never destroyed: its threads may still be finishing a part at exit.
  static auto* faulting = new PageFaulting();
  return *faulting;
}

std::shared_ptr<PageFaulting::Work> PageFaulting::start(void* data, std::size_t size, std::function<void()> on_done,
                                                        std::pair<std::uint8_t*, std::size_t>* kept_part) {
  if (!pool_) pool_ = g_thread_pool_new(&PageFaulting::run_part, nullptr, threads, FALSE, nullptr);
  if (!pool_ || !data || size == 0) return nullptr;
  auto work = std::make_shared<Work>();
  work->data = data;
  work->size = size;
  work->on_done = std::move(on_done);
  // Whole pages to each part, so no two threads write into one page.
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, size / worth_from));
  std::size_t share = (size / parts + page - 1) / page * page;
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::size_t at = 0;
  if (kept_part) {
    *kept_part = {bytes, std::min(share, size)};
    at = kept_part->second;
  }
  std::size_t count = (size - at + share - 1) / share;
  work->parts_left = static_cast<int>(count);
  if (count == 0) {
    work->done = true;
    return work;
  }
  for (; at < size; at += share) {
    g_thread_pool_push(pool_, new Part{work, bytes + at, std::min(share, size - at)}, nullptr);
  }
  return work;
}

void PageFaulting::run_part(gpointer p, gpointer) {
  auto* part = static_cast<Part*>(p);
  fault_in(part->begin, part->size);
  auto work = std::move(part->work);
  delete part;
  if (--work->parts_left > 0) return;
  g_mutex_lock(&work->mutex);
  work->done = true;
  g_cond_broadcast(&work->cond);
  g_mutex_unlock(&work->mutex);
  if (!work->on_done) return;
  // Back on the main thread, which alone touches what the work was for.
  auto* held = new std::shared_ptr<Work>(std::move(work));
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

void PageFaulting::wait(Work& work) {
  g_mutex_lock(&work.mutex);
  while (!work.done) g_cond_wait(&work.cond, &work.mutex);
  g_mutex_unlock(&work.mutex);
}

void PageFaulting::now(void* data, std::size_t size) {
  // The caller's thread takes the first part itself, so the buffer gets its pages even while the
  // machine is too busy to run the other threads soon.
  std::pair<std::uint8_t*, std::size_t> own{nullptr, 0};
  if (auto work = start(data, size, nullptr, &own)) {
    fault_in(own.first, own.second);
    wait(*work);
  } else {
    fault_in(static_cast<std::uint8_t*>(data), size);
  }
}

}  // namespace webext
