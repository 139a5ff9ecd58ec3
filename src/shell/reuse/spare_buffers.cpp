#include "shell/reuse/spare_buffers.hpp"

#include <algorithm>

namespace reuse {

SpareBuffers::~SpareBuffers() {
  clear();
  if (idle_source_) g_source_remove(idle_source_);
  if (pause_source_) g_source_remove(pause_source_);
  if (timer_source_) g_source_remove(timer_source_);
}

JSCValue* SpareBuffers::take(JSCContext* ctx, std::uint64_t owner, std::size_t size) {
  if (ctx != ctx_ || owner != owner_ || owner == 0) return nullptr;
  // Only one whose pages are in: waiting for the threads could keep the page's main loop from
  // everything else for as long as the machine takes to run them.
  auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.size == size && !s.work; });
  if (it == spares_.end()) {
    bool on_way = std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.size == size; });
    auto seen = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.size == size; });
    if (on_way && seen != seen_.end()) seen->behind = true;
    return nullptr;
  }
  JSCValue* buffer = it->buffer;
  spares_.erase(it);
  return buffer;
}

void SpareBuffers::note(JSCContext* ctx, std::uint64_t owner, std::size_t size) {
  if (size < smallest || size > largest || owner == 0) return;
  if (ctx != ctx_ || owner != owner_) {
    clear();
    ctx_ = JSC_CONTEXT(g_object_ref(ctx));
    owner_ = owner;
  }
  last_reply_ = g_get_monotonic_time();
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.size == size; });
  Seen seen{size, 0, 0, false};
  if (it != seen_.end()) {
    seen = *it;
    seen_.erase(it);
  }
  seen.count = std::min(seen.count + 1, 2u);
  seen.last = last_reply_;
  seen_.push_back(seen);
  if (seen_.size() > sizes_kept) {
    // The least recent size and its spares go.
    std::size_t gone = seen_.front().size;
    seen_.erase(seen_.begin());
    for (auto s = spares_.begin(); s != spares_.end();) {
      if (s->size == gone) {
        drop(s);
        s = spares_.begin();
      } else {
        ++s;
      }
    }
  }
  if (seen.count >= 2) schedule();
}

void SpareBuffers::forget(std::uint64_t owner) {
  if (owner == 0 || owner == owner_) clear();
}

std::size_t SpareBuffers::bytes_held() const {
  std::size_t total = 0;
  for (const auto& s : spares_) total += s.size;
  return total;
}

void SpareBuffers::drop(std::vector<Spare>::iterator it) {
  if (it->work) {
    // Threads still write into it: it is let go once they are done.
    parting_.push_back(std::move(*it));
  } else {
    g_object_unref(it->buffer);
  }
  spares_.erase(it);
}

void SpareBuffers::clear() {
  while (!spares_.empty()) drop(spares_.begin());
  seen_.clear();
  if (ctx_) g_object_unref(ctx_);
  ctx_ = nullptr;
  owner_ = 0;
}

void SpareBuffers::schedule() {
  // Below everything the engine does (its timers, drawing, input and the replies themselves): a
  // spare is asked for only when the page's main loop would otherwise wait.
  if (!idle_source_) {
    idle_source_ = g_idle_add_full(G_PRIORITY_LOW, &SpareBuffers::on_idle, this, nullptr);
  }
  if (!timer_source_) timer_source_ = g_timeout_add_seconds(1, &SpareBuffers::on_timer, this);
}

bool SpareBuffers::make_one() {
  if (!ctx_) return false;
  gint64 now = g_get_monotonic_time();
  bool waiting = false;
  // The most recent sizes first.
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
    if (it->count < 2) continue;
    if (it->behind && now - it->last < catch_up_pause_us) {
      waiting = true;
      continue;
    }
    it->behind = false;
    std::size_t size = it->size;
    auto have = static_cast<std::size_t>(
        std::count_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.size == size; }));
    if (have >= (size <= small_size ? per_small_size : per_size)) continue;
    if (bytes_held() + size > bound) return false;
    JSCValue* array = jsc_value_new_typed_array(ctx_, JSC_TYPED_ARRAY_UINT8, size);
    if (!array) return false;
    JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
    g_object_unref(array);
    gsize length = 0;
    void* data = buffer ? jsc_value_array_buffer_get_data(buffer, &length) : nullptr;
    if (!data || length != size) {
      if (buffer) g_object_unref(buffer);
      return false;
    }
    // The set is never destroyed (see engine_memory.cpp), so the completion may name it.
    auto* work = new std::shared_ptr<PageFaulting::Work>();
    *work = PageFaulting::shared().start(data, size, [this, work] {
      faulted_in(work->get());
      delete work;
    });
    if (!*work) {
      delete work;
      spares_.push_back(Spare{size, buffer, nullptr});
      return true;
    }
    spares_.push_back(Spare{size, buffer, *work});
    return true;
  }
  // Asked again once the pause may have come.
  if (waiting && !pause_source_) {
    pause_source_ = g_timeout_add(static_cast<guint>(catch_up_pause_us / 1000), &SpareBuffers::on_pause, this);
  }
  return false;
}

gboolean SpareBuffers::on_pause(gpointer self) {
  auto* s = static_cast<SpareBuffers*>(self);
  s->pause_source_ = 0;
  if (s->ctx_) s->schedule();
  return G_SOURCE_REMOVE;
}

void SpareBuffers::faulted_in(const PageFaulting::Work* work) {
  auto same = [&](const Spare& s) { return s.work.get() == work; };
  auto parted = std::find_if(parting_.begin(), parting_.end(), same);
  if (parted != parting_.end()) {
    g_object_unref(parted->buffer);
    parting_.erase(parted);
  }
  auto spare = std::find_if(spares_.begin(), spares_.end(), same);
  if (spare != spares_.end()) spare->work.reset();
}

gboolean SpareBuffers::on_idle(gpointer self) {
  auto* s = static_cast<SpareBuffers*>(self);
  // One spare a turn, so anything that comes meanwhile waits for one at most.
  if (s->make_one()) return G_SOURCE_CONTINUE;
  s->idle_source_ = 0;
  return G_SOURCE_REMOVE;
}

gboolean SpareBuffers::on_timer(gpointer self) {
  auto* s = static_cast<SpareBuffers*>(self);
  if (s->ctx_ && g_get_monotonic_time() - s->last_reply_ < idle_us) return G_SOURCE_CONTINUE;
  // No replies for a while: the memory goes back to the engine.
  s->clear();
  s->timer_source_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace reuse
