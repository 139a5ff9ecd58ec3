/*
 * Tracks large replies handed to windows, so the page can return them, and holds the returned ones
 * until a reply of the same size reuses them. take_back moves a buffer from given_, which keeps a
 * pointer, owner and size without a reference, to held_, which keeps references on the buffer and
 * its context. reuse takes a buffer out of held_, and reply_buffer then records it again through
 * given. touch arms a one-second GLib timer while anything is held. The timer releases every held
 * buffer once idle_us passes with no use and no waiting calls.
 */
#include "shell/reuse/given_back.hpp"

#include <algorithm>

namespace reuse {

GivenBack::~GivenBack() {
  clear();
  if (timer_source_) g_source_remove(timer_source_);
}

void GivenBack::given(std::uint64_t owner, const void* data, std::size_t size) {
  // Owner 0 means every window in forget, so it is never recorded.
  if (size < smallest || data == nullptr || owner == 0) return;
  // The memory of a buffer the engine took back may come again under another reply.
  given_.erase(std::remove_if(given_.begin(), given_.end(), [&](const Given& g) { return g.data == data; }),
               given_.end());
  given_.push_back(Given{owner, data, size});
  // At most given_kept entries stay, oldest first out: the seventeenth reply drops the first from
  // being taken back.
  if (given_.size() > given_kept) given_.erase(given_.begin());
}

bool GivenBack::take_back(JSCContext* ctx, std::uint64_t owner, JSCValue* buffer) {
  if (owner == 0 || !jsc_value_is_array_buffer(buffer) || jsc_value_array_buffer_get_size(buffer) < smallest)
    return false;
  gsize size = 0;
  const void* data = jsc_value_array_buffer_get_data(buffer, &size);
  auto it = std::find_if(given_.begin(), given_.end(),
                         [&](const Given& g) { return g.owner == owner && g.data == data && g.size == size; });
  if (it == given_.end()) return false;
  // Handed back once: a second hand-back of the same buffer (before it is given out again) is not
  // one more buffer to fill.
  given_.erase(it);
  // With held_most buffers already held, the oldest is released, so a fourth hand-back drops the
  // first.
  if (held_.size() >= held_most) {
    g_object_unref(held_.front().buffer);
    g_object_unref(held_.front().ctx);
    held_.erase(held_.begin());
  }
  held_.push_back(Held{owner, JSC_CONTEXT(g_object_ref(ctx)), JSC_VALUE(g_object_ref(buffer)), size});
  touch();
  return true;
}

JSCValue* GivenBack::reuse(JSCContext* ctx, std::uint64_t owner, std::size_t size) {
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&](const Held& h) { return h.owner == owner && h.ctx == ctx && h.size == size; });
  if (it == held_.end()) return nullptr;
  JSCValue* buffer = it->buffer;
  // The buffer's reference passes to the caller; only the context's reference is dropped here.
  g_object_unref(it->ctx);
  held_.erase(it);
  touch();
  return buffer;
}

void GivenBack::forget(std::uint64_t owner) {
  given_.erase(
      std::remove_if(given_.begin(), given_.end(), [&](const Given& g) { return owner == 0 || g.owner == owner; }),
      given_.end());
  for (auto it = held_.begin(); it != held_.end();) {
    if (owner == 0 || it->owner == owner) {
      g_object_unref(it->buffer);
      g_object_unref(it->ctx);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void GivenBack::clear() { forget(0); }

void GivenBack::call_sent() { ++calls_waiting_; }

void GivenBack::call_ended() {
  // An ended call with no matching sent call leaves the count at zero instead of wrapping.
  if (calls_waiting_ > 0) --calls_waiting_;
  touch();
}

void GivenBack::touch() {
  last_used_ = clock_();
  if (!timer_source_ && !held_.empty()) timer_source_ = g_timeout_add_seconds(1, on_timer, this);
}

bool GivenBack::let_go_if_idle() {
  // With nothing held this returns true at once. Otherwise it waits while a call is outstanding or
  // the last touch was under idle_us ago.
  if (!held_.empty() && (calls_waiting_ > 0 || clock_() - last_used_ < idle_us)) return false;
  // Unused for a while: their memory goes back to the engine, to be collected.
  for (auto& h : held_) {
    g_object_unref(h.buffer);
    g_object_unref(h.ctx);
  }
  held_.clear();
  return true;
}

gboolean GivenBack::on_timer(gpointer self) {
  auto* set = static_cast<GivenBack*>(self);
  if (!set->let_go_if_idle()) return G_SOURCE_CONTINUE;
  // Clearing the id lets the next touch arm a new timer.
  set->timer_source_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace reuse
