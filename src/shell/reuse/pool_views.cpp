#include "shell/reuse/pool_views.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

namespace reuse {

PoolViews::~PoolViews() {
  clear();
  if (timer_source_) g_source_remove(timer_source_);
}

gboolean PoolViews::on_timer(gpointer self) {
  auto* v = static_cast<PoolViews*>(self);
  if (!v->views_.empty() && g_get_monotonic_time() - v->last_used_ < idle_us) return G_SOURCE_CONTINUE;
  v->clear();
  v->timer_source_ = 0;
  return G_SOURCE_REMOVE;
}

const void* PoolViews::view(int fd, std::uint64_t id, std::size_t size) {
  struct stat st {};
  int seals = fcntl(fd, F_GET_SEALS);
  // Only a buffer whose size can no longer change is mapped.
  if (id == 0 || seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
      fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size || size == 0) {
    return nullptr;
  }
  auto length = static_cast<std::size_t>(st.st_size);
  ++clock_;
  last_used_ = g_get_monotonic_time();
  if (!timer_source_) timer_source_ = g_timeout_add_seconds(2, &PoolViews::on_timer, this);
  for (auto& v : views_) {
    // The same file as mapped before (held open by the mapping, so its number is not reused).
    if (v.id == id && v.dev == st.st_dev && v.ino == st.st_ino && v.length == length) {
      v.used = clock_;
      return v.data;
    }
  }
  // A buffer id the program now gives another file, or one that no longer fits, is mapped anew.
  views_.erase(std::remove_if(views_.begin(), views_.end(),
                              [&](const View& v) {
                                if (v.id != id) return false;
                                munmap(v.data, v.length);
                                return true;
                              }),
               views_.end());
  if (length > bound) return nullptr;
  void* data = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  auto total = [&] {
    std::size_t t = length;
    for (const auto& v : views_) t += v.length;
    return t;
  };
  while (!views_.empty() && (views_.size() + 1 > most || total() > bound)) {
    auto oldest =
        std::min_element(views_.begin(), views_.end(), [](const View& a, const View& b) { return a.used < b.used; });
    munmap(oldest->data, oldest->length);
    views_.erase(oldest);
  }
  views_.push_back(View{id, st.st_dev, st.st_ino, length, data, clock_});
  return data;
}

void PoolViews::clear() {
  for (const auto& v : views_) munmap(v.data, v.length);
  views_.clear();
}

}  // namespace reuse
