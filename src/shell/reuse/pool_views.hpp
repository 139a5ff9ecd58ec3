#pragma once

// Read-only mappings of the program's pooled reply buffers, kept from reply to reply. A pooled
// buffer comes back with many replies; copying out of a mapping made once is a plain memory copy,
// where reading the descriptor each time cost the kernel's copy, measured here at several times
// the plain one into the same engine memory. The page never sees these mappings: the bytes are
// copied out of them into the engine's buffer before the buffer is released to the program, which
// writes it again only after that. A buffer's size is sealed, so the mapping cannot lose pages
// under a reader. A mapping also keeps its buffer's memory alive after the program has let the
// buffer go, so the mappings are bounded like the program's pool and are all let go after a few
// idle seconds or when the program's socket closes.
//
// Main thread of the web process only.

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reuse {

class PoolViews {
 public:
  // Mappings kept, and their bytes together; beyond either the least recently used goes.
  static constexpr std::size_t most = 32;
  static constexpr std::size_t bound = 48u * 1024 * 1024;
  static constexpr gint64 idle_us = 5 * G_USEC_PER_SEC;

  PoolViews() = default;
  ~PoolViews();
  PoolViews(const PoolViews&) = delete;
  PoolViews& operator=(const PoolViews&) = delete;

  // The first `size` bytes of the pooled buffer `fd` (named `id` by the program), or null when it
  // cannot be mapped (the caller reads the descriptor instead). Valid until the next call.
  const void* view(int fd, std::uint64_t id, std::size_t size);
  // The program's buffers are no longer the ones mapped (its socket closed).
  void clear();

 private:
  struct View {
    std::uint64_t id = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t length = 0;
    void* data = nullptr;
    std::uint64_t used = 0;
  };
  static gboolean on_timer(gpointer self);

  std::vector<View> views_;
  std::uint64_t clock_ = 0;
  gint64 last_used_ = 0;
  guint timer_source_ = 0;
};

}  // namespace reuse
