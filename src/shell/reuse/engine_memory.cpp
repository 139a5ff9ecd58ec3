/*
 * Implements the reuse interface on top of process-wide sets that are allocated once and never
 * freed. reply_buffer tries its sources in a fixed order. First comes a handed-back buffer of
 * exactly the size for that window, then a spare, then a fresh typed array whose pages are faulted
 * in before the fill. Fresh and reused buffers are recorded with given_back, so the page can hand
 * them back later. The other functions pass their calls through to the matching set.
 */
#include "shell/reuse/engine_memory.hpp"

#include "shell/reuse/given_back.hpp"
#include "shell/reuse/page_faulting.hpp"
#include "shell/reuse/pool_views.hpp"
#include "shell/reuse/prefault.hpp"
#include "shell/reuse/spare_buffers.hpp"

namespace reuse {

namespace {

// Below this a fresh buffer's pages cost less than asking for them.
constexpr std::size_t populate_threshold = 64 * 1024;

PoolViews& pool_views() {
  static auto* views = new PoolViews();
  return *views;
}

// Never destroyed: engine values are not let go after the engine itself at exit.
SpareBuffers& spares() {
  static auto* set = new SpareBuffers();
  return *set;
}

// Never destroyed, as the spares.
GivenBack& given_back() {
  static auto* set = new GivenBack();
  return *set;
}

}  // namespace

JSCValue* reply_buffer(JSCContext* ctx, std::uint64_t window, std::size_t size,
                       const std::function<bool(void*)>& fill) {
  if (JSCValue* back = given_back().reuse(ctx, window, size)) {
    gsize length = 0;
    void* data = jsc_value_array_buffer_get_data(back, &length);
    // On success the buffer is recorded again, so the page can hand it back after this reply too.
    if (data && length == size && fill(data)) {
      given_back().given(window, data, size);
      return back;
    }
    // The reference that reuse handed over is dropped, and the call returns null without trying a
    // spare or a fresh buffer.
    g_object_unref(back);
    return nullptr;
  }
  if (JSCValue* spare = spares().take(ctx, window, size)) {
    gsize length = 0;
    void* data = jsc_value_array_buffer_get_data(spare, &length);
    bool filled = data && length == size && fill(data);
    // A spare goes out without being recorded by given_back, so the page cannot hand it back.
    if (filled) return spare;
    // Not handed out: what was written into it reaches no one.
    g_object_unref(spare);
    return nullptr;
  }
  JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
  if (!array) return nullptr;
  gsize length = 0;
  void* data = jsc_value_typed_array_get_data(array, &length);
  // Buffers of a megabyte or more are faulted in by several threads, and the call waits for them.
  // From 64 KiB up, the range is populated in one call, with huge pages offered only from
  // huge_from. Smaller buffers are faulted in by the fill itself.
  if (data && length == size && size >= PageFaulting::worth_from) {
    PageFaulting::shared().now(data, size);
  } else if (data && length == size && size >= populate_threshold) {
    PageFaulting::offer_huge_pages(data, size);
    prefault::populate(data, size);
  }
  // A zero-size reply skips fill and counts as filled.
  bool filled = !size || (data && length == size && fill(data));
  if (!filled) {
    g_object_unref(array);
    return nullptr;
  }
  // The ArrayBuffer behind the typed array is what is returned. The array's own reference is
  // dropped, and its data pointer is recorded for a later hand-back.
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  given_back().given(window, data, size);
  return buffer;
}

void replied(JSCContext* ctx, std::uint64_t window, std::size_t size) { spares().note(ctx, window, size); }

bool give_back(JSCContext* ctx, std::uint64_t window, JSCValue* buffer) {
  return given_back().take_back(ctx, window, buffer);
}

void call_sent() { given_back().call_sent(); }

void call_ended() { given_back().call_ended(); }

void forget_windows() {
  // Owner 0 matches every window in both sets.
  spares().forget(0);
  given_back().forget(0);
}

const void* pooled_view(int fd, std::uint64_t id, std::size_t size) { return pool_views().view(fd, id, size); }

void forget_pooled_views() { pool_views().clear(); }

}  // namespace reuse
