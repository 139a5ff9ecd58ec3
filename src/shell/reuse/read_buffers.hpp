#pragma once

// A few spare large byte buffers for whole-file reads answered to the page, shared by all threads:
// the reply's bytes are copied into shared memory on the worker that read them, and the buffer they
// were read into comes back here for the next read, whichever worker makes it. Memory this process
// has not touched before costs a page fault per page, which for a slice-sized read cost far more
// than the read itself; kept one per worker, a burst of reads spread over the pool found each
// worker's buffer cold and paid the faults once per worker. Only sizes between `smallest` and
// `largest` are kept, no more than `most` buffers and `bound` bytes together.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "shell/reuse/prefault.hpp"

namespace reuse::read_buffers {

inline constexpr std::size_t smallest = 256u * 1024;
inline constexpr std::size_t largest = 16u * 1024 * 1024;
inline constexpr std::size_t bound = 64u * 1024 * 1024;
inline constexpr std::size_t most = 8;

struct Store {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> kept;
  std::size_t total = 0;
  // When a buffer was last taken or given.
  std::chrono::steady_clock::time_point used{};
};

inline Store& store() {
  static Store s;
  return s;
}

// `size` zero bytes, in the smallest kept buffer that holds them when there is one.
inline std::vector<std::uint8_t> take(std::size_t size) {
  std::vector<std::uint8_t> out;
  if (size >= smallest && size <= largest) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.used = std::chrono::steady_clock::now();
    auto best = s.kept.end();
    for (auto it = s.kept.begin(); it != s.kept.end(); ++it) {
      if (it->capacity() >= size && (best == s.kept.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != s.kept.end()) {
      s.total -= best->capacity();
      out.swap(*best);
      s.kept.erase(best);
    }
  }
  if (out.capacity() < size) {
    out.reserve(size);
    prefault::for_write(out.data(), size);
  }
  out.resize(size);
  return out;
}

// Keeps `bytes`' memory for a later take, if it is of a size worth keeping. Room is made by letting
// smaller kept buffers go: the largest sizes are the dearest to fault in again.
inline void give(std::vector<std::uint8_t>&& bytes) {
  std::size_t capacity = bytes.capacity();
  if (capacity < smallest || capacity > largest) return;
  std::vector<std::uint8_t> dropped;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.used = std::chrono::steady_clock::now();
  auto full = [&] { return s.total + capacity > bound || s.kept.size() + 1 > most; };
  while (full()) {
    auto smaller = std::min_element(s.kept.begin(), s.kept.end(),
                                    [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (smaller == s.kept.end() || smaller->capacity() > capacity) return;
    s.total -= smaller->capacity();
    s.kept.erase(smaller);
  }
  bytes.clear();
  s.total += capacity;
  s.kept.push_back(std::move(bytes));
}

// Lets every kept buffer go when none was taken or given for `idle` until `now`: spares for a burst
// of reads are worth their memory only while the burst lasts. Answers the bytes let go.
inline std::size_t trim_idle(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration idle) {
  std::vector<std::vector<std::uint8_t>> dropped;
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (now - s.used < idle) return 0;
  std::size_t freed = s.total;
  dropped.swap(s.kept);
  s.total = 0;
  return freed;
}

// What is kept now (for tests).
inline std::size_t kept_total() {
  std::lock_guard<std::mutex> lock(store().mutex);
  return store().total;
}
inline std::size_t kept_count() {
  std::lock_guard<std::mutex> lock(store().mutex);
  return store().kept.size();
}

}  // namespace reuse::read_buffers
