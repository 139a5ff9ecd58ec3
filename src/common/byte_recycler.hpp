#pragma once

// One spare large byte buffer per thread, for whole-file reads answered to the page: the reply's
// bytes are copied into shared memory on the worker that read them, and the buffer they were read
// into comes back here for that worker's next read. Memory this process has not touched before
// costs a page fault per page, which for a slice-sized read cost far more than the read itself.
// Only sizes between `smallest` and `largest` are kept, one buffer per thread, and no more than
// `bound` bytes over all threads, however many workers there are.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/prefault.hpp"

namespace byte_recycler {

inline constexpr std::size_t smallest = 256u * 1024;
inline constexpr std::size_t largest = 16u * 1024 * 1024;
inline constexpr std::size_t bound = 64u * 1024 * 1024;

inline std::atomic<std::size_t>& kept_total() {
  static std::atomic<std::size_t> total{0};
  return total;
}

inline std::vector<std::uint8_t>& spare() {
  // A thread that ends gives its share of the bound back.
  thread_local struct Kept {
    std::vector<std::uint8_t> buffer;
    ~Kept() { kept_total() -= buffer.capacity(); }
  } kept;
  return kept.buffer;
}

// `size` zero bytes, in this thread's spare buffer when it is large enough.
inline std::vector<std::uint8_t> take(std::size_t size) {
  std::vector<std::uint8_t> out;
  auto& kept = spare();
  if (size >= smallest && kept.capacity() >= size) {
    kept_total() -= kept.capacity();
    out.swap(kept);
    out.clear();
  } else {
    out.reserve(size);
    prefault::for_write(out.data(), size);
  }
  out.resize(size);
  return out;
}

// Keeps `bytes`' memory for this thread's next take, if it is of a size worth keeping and larger
// than what the thread keeps already.
inline void give(std::vector<std::uint8_t>&& bytes) {
  std::size_t capacity = bytes.capacity();
  auto& kept = spare();
  if (capacity < smallest || capacity > largest || capacity <= kept.capacity()) return;
  // Room for it in place of what this thread keeps now, or it is let go.
  std::size_t now = kept_total().load();
  do {
    if (now - kept.capacity() + capacity > bound) return;
  } while (!kept_total().compare_exchange_weak(now, now - kept.capacity() + capacity));
  kept = std::move(bytes);
  kept.clear();
}

}  // namespace byte_recycler
