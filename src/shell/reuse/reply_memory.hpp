#pragma once

// The memory the program reuses on the byte path to the page, behind one interface; what is kept
// and why is told beside each part:
//   - the buffers whole-file reads are read into (read_buffers.hpp), given back once the reply's
//     bytes are copied out, so a read does not fault in fresh memory;
//   - the shared-memory buffers replies reach the web process in (reply_pool.hpp), lent with a
//     reply and written again once the web process has released them, so a reply does not cost
//     the kernel a fresh memfd's pages;
//   - a large buffer about to be filled whole gets its pages in one call first (prefault.hpp).
// Each was measured against a build without it (bench/ipc/compare.js) and kept for what it saves.
// The web process's side is engine_memory.hpp. Any thread, unless said otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "shell/reuse/read_buffers.hpp"
#include "shell/reuse/reply_pool.hpp"

namespace reuse {

// `size` zero bytes for a whole-file read, in a buffer kept from an earlier read when one fits.
inline std::vector<std::uint8_t> read_buffer(std::size_t size) { return read_buffers::take(size); }

// A read's buffer whose bytes are copied out: kept for a later read if it is of a size worth it.
inline void give_back(std::vector<std::uint8_t>&& bytes) { read_buffers::give(std::move(bytes)); }

// Lets go what nothing used for `idle` until `now`: the free buffers of `pool` (if any) and the
// kept read buffers. True when anything was let go.
inline bool trim_idle(ReplyPool* pool, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration idle) {
  bool freed = pool && pool->trim_idle(now, idle) > 0;
  if (read_buffers::trim_idle(now, idle) > 0) freed = true;
  return freed;
}

}  // namespace reuse
