#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "shell/assets/asset_table.hpp"

// Decompressed asset entries kept in memory, least recently used first out, and read ahead in key
// order. A sample set is fetched file after file in the order of its names; decompressing the
// next few files while the page works on the present ones, and keeping a file the page fetches
// again, serves each fetch from memory instead of decompressing it on the way out.
namespace assets {

class EntryCache {
 public:
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

  // Keeps at most `bound` decompressed bytes (an entry larger than that is never kept).
  EntryCache(const AssetTable& table, std::size_t bound) : table_(table), bound_(bound) {}
  EntryCache(const EntryCache&) = delete;
  EntryCache& operator=(const EntryCache&) = delete;

  // The entry's bytes: from memory, else decompressed now. A decompression of the same entry
  // already running is waited for rather than repeated. Any thread.
  Result<Bytes> get(const AssetEntry& entry);

  // Up to `count` entries that follow `entry` in key order in the same folder and are neither kept
  // nor under way, now marked under way: the caller decompresses each with `read_ahead`.
  std::vector<const AssetEntry*> claim_ahead(const AssetEntry& entry, std::size_t count);
  // Decompresses a claimed entry and keeps it. Any thread.
  void read_ahead(const AssetEntry& entry);

  using Clock = std::chrono::steady_clock;
  // Lets every kept entry go (and the buffers kept for reuse) when nothing was fetched or kept for
  // `idle` until `now`; entries being decompressed stay. True if anything was let go. Any thread.
  bool trim_if_idle(Clock::time_point now, Clock::duration idle);

  // What is kept (for tests).
  std::size_t kept_bytes() const;
  bool holds(const AssetEntry& entry) const;
  bool under_way(const AssetEntry& entry) const;

 private:
  // Claimed: read ahead, waiting for a worker (a fetch takes it over instead of waiting, as the
  // worker may be queued behind that very fetch); Running: being decompressed; Held: in memory.
  enum class State { Claimed, Running, Held };
  struct Slot {
    State state = State::Claimed;
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::list<const AssetEntry*>::iterator use;
  };

  Result<Bytes> decompress_and_keep(const AssetEntry& entry);
  void keep_locked(const AssetEntry& entry, std::shared_ptr<std::vector<std::uint8_t>> bytes);

  const AssetTable& table_;
  std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::unordered_map<const AssetEntry*, Slot> slots_;
  std::list<const AssetEntry*> uses_;  // most recent first; only entries that hold bytes
  std::size_t kept_ = 0;
  Clock::time_point last_use_ = Clock::now();
  // Buffers of entries let go that nobody else holds, filled again by the next decompression:
  // memory this process has touched costs no page faults.
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> spares_;
};

}  // namespace assets
