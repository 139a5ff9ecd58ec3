#pragma once

// Large buffers about to be filled in one go (a whole file read, a reply copied out of shared
// memory) are given their pages in one call first. On the machines this runs on, taking a fresh
// page one fault at a time costs several times the copy into it; a single populate call does the
// same work in the kernel without a fault per page. The contents are unchanged (fresh pages are
// zero either way); where the kernel lacks the call, nothing happens and the copy faults as before.
// A buffer of several megabytes is first offered huge pages: one fault then gives 2 MiB, which on
// the virtual machines this runs on costs a small part of 512 separate pages; the buffer is filled
// whole, so nothing is committed that would not be anyway. Any thread.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace reuse::prefault {

#ifndef MADV_POPULATE_WRITE
inline constexpr int populate_write = 23;  // Linux 5.14
#else
inline constexpr int populate_write = MADV_POPULATE_WRITE;
#endif

// Below this a buffer has few pages and the call costs more than it saves.
inline constexpr std::size_t worth_from = 256u * 1024;
inline constexpr std::uintptr_t huge_page = 2u * 1024 * 1024;

// Offers huge pages for the whole huge pages inside [data, data + size), before anything there is
// touched (the kernel gives them only to a fault in an empty range).
inline void offer_huge_pages(void* data, std::size_t size) {
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge_page - 1) & ~(huge_page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge_page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Populates the whole pages inside [data, data + size) for writing, whatever their number.
inline void populate(void* data, std::size_t size) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, populate_write);
}

// Prefaults the whole pages inside [data, data + size) for writing, huge pages first.
inline void for_write(void* data, std::size_t size) {
  if (!data || size < worth_from) return;
  offer_huge_pages(data, size);
  populate(data, size);
}

}  // namespace reuse::prefault
