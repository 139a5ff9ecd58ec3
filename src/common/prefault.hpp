#pragma once

// Large buffers about to be filled in one go (a whole file read, a reply copied out of shared
// memory) are given their pages in one call first. On the machines this runs on, taking a fresh
// page one fault at a time costs several times the copy into it; a single populate call does the
// same work in the kernel without a fault per page. The contents are unchanged (fresh pages are
// zero either way); where the kernel lacks the call, nothing happens and the copy faults as before.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace prefault {

#ifndef MADV_POPULATE_WRITE
inline constexpr int populate_write = 23;  // Linux 5.14
#else
inline constexpr int populate_write = MADV_POPULATE_WRITE;
#endif

// Below this a buffer has few pages and the call costs more than it saves.
inline constexpr std::size_t worth_from = 256u * 1024;

// Prefaults the whole pages inside [data, data + size) for writing.
inline void for_write(void* data, std::size_t size) {
  if (!data || size < worth_from) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
  madvise(reinterpret_cast<void*>(begin), end - begin, populate_write);
}

}  // namespace prefault
