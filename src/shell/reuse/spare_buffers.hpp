#pragma once

// Engine buffers made ahead of the byte replies that will fill them. Memory the page's engine has
// just handed out is not mapped yet (or is zero-filled by the engine first), and on the machines
// this runs on faulting in a fresh buffer costs many times the copy into it: for a slice of a few
// megabytes, tens of milliseconds of the page's main thread at the moment the reply arrives. A
// viewer stepping through a series asks for the same size again and again, so buffers of the sizes
// recent replies had are made while the page's main loop has nothing else to do, their pages are
// faulted in on threads of their own (the main thread only asks the engine for the buffer, see
// page_faulting.hpp), and a reply of exactly such a size is copied into one of them.
//
// A spare is handed to the page once, with the reply copied into it, and is never written again:
// it leaves the set when it is taken, and no one else holds it. Spares belong to one window object
// of one page (an engine value is not handed to another window's script) and are let go when that
// page navigates or after some seconds without replies. The set is bounded in count and in bytes.
// A spare whose pages are still being faulted in is not handed out, and is held until that is done
// even when it is no longer wanted, so no thread touches memory the engine took back.
//
// Main thread of the web process only (but for the faulting thread inside).

#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "shell/reuse/page_faulting.hpp"

namespace reuse {

class SpareBuffers {
 public:
  // Sizes outside [smallest, largest] get no spares: below, a fresh buffer is cheap; above, one
  // spare would hold more memory than it is worth keeping idle.
  static constexpr std::size_t smallest = 64u * 1024;
  static constexpr std::size_t largest = 16u * 1024 * 1024;
  // Spares of one size (more of the smaller sizes, which come in quicker succession), and of all
  // sizes together.
  static constexpr std::size_t per_size = 2;
  static constexpr std::size_t per_small_size = 4;
  static constexpr std::size_t small_size = 2u * 1024 * 1024;
  static constexpr std::size_t bound = 32u * 1024 * 1024;
  // Sizes remembered, and how long without a reply before the spares are let go.
  static constexpr std::size_t sizes_kept = 4;
  static constexpr gint64 idle_us = 5 * G_USEC_PER_SEC;
  // Replies that come faster than spares of their size can be faulted in would only have that work
  // done twice over (once for a spare, once for the fresh buffer the reply takes instead), and it
  // competes for the processors with the program answering them. A size whose reply found its
  // spares still on their way gets new ones only after a pause this long in its replies.
  static constexpr gint64 catch_up_pause_us = 20 * 1000;

  SpareBuffers() = default;
  ~SpareBuffers();
  SpareBuffers(const SpareBuffers&) = delete;
  SpareBuffers& operator=(const SpareBuffers&) = delete;

  // An ArrayBuffer of exactly `size` bytes made beforehand for the window `owner` in `ctx`, its
  // pages already faulted in, now the caller's (a new reference); null when there is none.
  JSCValue* take(JSCContext* ctx, std::uint64_t owner, std::size_t size);
  // A byte reply of `size` bytes was handed to the window `owner` in `ctx`: a size seen twice in a
  // row of recent replies gets spares, made when the main loop is idle.
  void note(JSCContext* ctx, std::uint64_t owner, std::size_t size);
  // The window `owner` is gone (or every window, for 0): its spares are let go.
  void forget(std::uint64_t owner);

  std::size_t bytes_held() const;

 private:
  struct Spare {
    std::size_t size = 0;
    JSCValue* buffer = nullptr;
    // Its pages being faulted in; null once they are.
    std::shared_ptr<PageFaulting::Work> work;
  };
  struct Seen {
    std::size_t size = 0;
    unsigned count = 0;
    gint64 last = 0;      // when a reply of the size last came
    bool behind = false;  // a reply found no spare ready, but one on its way
  };

  void clear();
  void drop(std::vector<Spare>::iterator it);
  void schedule();
  // Starts one missing spare; false when none is missing (or it could not be made).
  bool make_one();
  void faulted_in(const PageFaulting::Work* work);
  static gboolean on_idle(gpointer self);
  static gboolean on_timer(gpointer self);
  static gboolean on_pause(gpointer self);

  JSCContext* ctx_ = nullptr;
  std::uint64_t owner_ = 0;
  std::vector<Spare> spares_;
  // Spares let go while their pages were being faulted in, released once that is done.
  std::vector<Spare> parting_;

  // Recent sizes, the latest last.
  std::vector<Seen> seen_;
  gint64 last_reply_ = 0;
  guint idle_source_ = 0;
  guint pause_source_ = 0;
  guint timer_source_ = 0;
};

}  // namespace reuse
