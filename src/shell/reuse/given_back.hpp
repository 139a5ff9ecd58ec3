#pragma once

// Large byte replies the page has handed back, filled again by later replies of their size. The
// page cannot give such a buffer back to the engine itself: the extension reached its memory
// through the engine's C interface, which pins the buffer for good, so the page's detaching it
// leaves its memory in place, and the engine takes it back only in a full collection, on its own
// schedule. Stepping through frames of 8192 x 8192 pixels (a reply of 128 MiB each) grew the web
// process by about that much per step until then. A reply the page has let go for good (a decoded
// frame its cache let go, which no drawing reads) is handed back here, and the next reply of
// exactly its size is copied into it and handed to the page again, so the page's memory for frames
// is bounded by what it holds, not by when the engine collects.
//
// Only buffers that were handed to the page as large replies are taken back (the page names the
// buffer; the extension knows the replies it gave), only for the window they were given to, a
// bounded number at a time; they are let go when the window goes, and after some seconds in which
// none was used and no call of the page waited for its answer. A held buffer waits for the reply
// that is being made: the program may take longer than those seconds over a large frame on a busy
// machine, and a buffer let go then left that reply to fresh memory while the engine still held the
// old (one frame's size more for every such step, until its next full collection).
//
// Main thread of the web process only.

#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reuse {

class GivenBack {
 public:
  // Replies of at least this size are remembered and may come back.
  static constexpr std::size_t smallest = 16u * 1024 * 1024;
  // Replies given out remembered, buffers held at once, and how long they are held unused.
  static constexpr std::size_t given_kept = 16;
  static constexpr std::size_t held_most = 3;
  static constexpr gint64 idle_us = 5 * G_USEC_PER_SEC;

  using Clock = gint64 (*)();
  explicit GivenBack(Clock clock = &g_get_monotonic_time) : clock_(clock) {}
  ~GivenBack();
  GivenBack(const GivenBack&) = delete;
  GivenBack& operator=(const GivenBack&) = delete;

  // A reply `buffer` of `size` bytes (its memory at `data`) was handed to the window `owner`.
  void given(std::uint64_t owner, const void* data, std::size_t size);
  // The page of the window `owner` hands `buffer` back; false when it is not one of its replies
  // (or cannot be held now), and the buffer is left to the engine.
  bool take_back(JSCContext* ctx, std::uint64_t owner, JSCValue* buffer);
  // A buffer handed back of exactly `size` bytes for the window `owner` in `ctx`, now the caller's
  // (a new reference); null when there is none.
  JSCValue* reuse(JSCContext* ctx, std::uint64_t owner, std::size_t size);
  // The window `owner` is gone (or every window, for 0).
  void forget(std::uint64_t owner);
  // A call of the page went to the program, or its call ended (answered or not).
  void call_sent();
  void call_ended();
  // Lets every held buffer go when none was used for `idle_us`, no call is waiting and none has
  // ended for as long; true when none is held afterwards. The timer asks this every second.
  bool let_go_if_idle();

  std::size_t held() const { return held_.size(); }

 private:
  struct Given {
    std::uint64_t owner = 0;
    const void* data = nullptr;
    std::size_t size = 0;
  };
  struct Held {
    std::uint64_t owner = 0;
    JSCContext* ctx = nullptr;
    JSCValue* buffer = nullptr;
    std::size_t size = 0;
  };

  void clear();
  void touch();
  static gboolean on_timer(gpointer self);

  Clock clock_;
  std::vector<Given> given_;
  std::vector<Held> held_;
  std::size_t calls_waiting_ = 0;
  gint64 last_used_ = 0;
  guint timer_source_ = 0;
};

}  // namespace reuse
