/*
 * Keeps decompressed asset entries in memory under a byte bound, evicting the least recently used,
 * and lets callers claim and decompress the following entries of a folder ahead of use. Each slot
 * goes from Claimed to Running to Held under one mutex. Decompression runs with the mutex
 * released, and the end of every run wakes the waiters on `settled_`. Buffers of evicted entries
 * that no one else holds are reused by the next decompression.
 */
#include "shell/assets/entry_cache.hpp"

#include <string_view>

namespace assets {

namespace {

constexpr std::size_t max_spares = 8;

// The key up to and including its last slash, so "img/a.png" gives "img/"; every key without a
// slash gets the same empty folder.
std::string_view folder_of(std::string_view key) {
  auto slash = key.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash + 1);
}

}  // namespace

Result<EntryCache::Bytes> EntryCache::get(const AssetEntry& entry) {
  std::unique_lock lock(mutex_);
  last_use_ = Clock::now();
  for (;;) {
    auto it = slots_.find(&entry);
    // No slot, or a claim not yet started: this call decompresses the entry itself.
    if (it == slots_.end() || it->second.state == State::Claimed) break;
    if (it->second.state == State::Held) {
      uses_.splice(uses_.begin(), uses_, it->second.use);
      return it->second.bytes;
    }
    // Running elsewhere: wait for that run to end, then look again, since it may have kept the
    // entry or dropped its slot.
    settled_.wait(lock);
  }
  // Marked Running before unlocking, so other fetches of this entry wait instead of decompressing
  // it again.
  slots_[&entry].state = State::Running;
  lock.unlock();
  return decompress_and_keep(entry);
}

std::vector<const AssetEntry*> EntryCache::claim_ahead(const AssetEntry& entry, std::size_t count) {
  std::vector<const AssetEntry*> claimed;
  const AssetEntry* end = table_.entries + table_.count;
  if (&entry < table_.entries || &entry >= end) return claimed;
  auto folder = folder_of(entry.key);
  std::lock_guard lock(mutex_);
  // `count` falls with each entry looked at, skipped ones included, so at most `count` successors
  // are examined.
  for (const AssetEntry* next = &entry + 1; next < end && count > 0; ++next, --count) {
    if (folder_of(next->key) != folder) break;
    // Entries larger than the bound are not claimed, because keep_locked could never keep them.
    if (slots_.count(next) || next->raw_size > bound_) continue;
    slots_[next].state = State::Claimed;
    claimed.push_back(next);
  }
  return claimed;
}

void EntryCache::read_ahead(const AssetEntry& entry) {
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(&entry);
    // Taken over by a fetch, or never claimed.
    if (it == slots_.end() || it->second.state != State::Claimed) return;
    // A fetch arriving from now on waits for this run; the result is discarded, and a failure
    // simply leaves no slot.
    it->second.state = State::Running;
  }
  (void)decompress_and_keep(entry);
}

Result<EntryCache::Bytes> EntryCache::decompress_and_keep(const AssetEntry& entry) {
  std::shared_ptr<std::vector<std::uint8_t>> out;
  {
    std::lock_guard lock(mutex_);
    if (!spares_.empty()) {
      out = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  Result<void> status;
  try {
    if (!out) out = std::make_shared<std::vector<std::uint8_t>>();
    status = decompress_into(table_, entry, *out);
  } catch (...) {
    // The entry is not left under way: a later fetch of it would wait for it for ever.
    std::lock_guard lock(mutex_);
    slots_.erase(&entry);
    settled_.notify_all();
    throw;
  }
  std::lock_guard lock(mutex_);
  // A failed or oversized result is returned but not kept, and its slot goes so that a later fetch
  // tries again.
  if (status && entry.raw_size <= bound_) {
    keep_locked(entry, out);
  } else {
    slots_.erase(&entry);
  }
  settled_.notify_all();
  if (!status) return tl::unexpected(status.error());
  return Bytes(std::move(out));
}

void EntryCache::keep_locked(const AssetEntry& entry, std::shared_ptr<std::vector<std::uint8_t>> bytes) {
  last_use_ = Clock::now();
  auto& slot = slots_[&entry];
  slot.state = State::Held;
  slot.bytes = std::move(bytes);
  uses_.push_front(&entry);
  slot.use = uses_.begin();
  // Example: bound 100, A (50, oldest) and B (30) kept; keeping C (40) makes 120, A is evicted and
  // 70 remain.
  kept_ += entry.raw_size;
  // The least recently used go first; the entry just kept stays (it fits the bound by itself).
  while (kept_ > bound_ && uses_.size() > 1) {
    const AssetEntry* oldest = uses_.back();
    uses_.pop_back();
    kept_ -= oldest->raw_size;
    auto evicted = slots_.find(oldest);
    // Recycled only when the cache holds the last reference; a buffer still held by a caller is
    // just released.
    if (evicted->second.bytes.use_count() == 1 && spares_.size() < max_spares) {
      spares_.push_back(std::move(evicted->second.bytes));
    }
    slots_.erase(evicted);
  }
}

bool EntryCache::trim_if_idle(Clock::time_point now, Clock::duration idle) {
  std::lock_guard lock(mutex_);
  if (now - last_use_ < idle || (uses_.empty() && spares_.empty())) return false;
  // Only held entries are in `uses_`, so claimed and running slots stay.
  for (const AssetEntry* held : uses_) slots_.erase(held);
  uses_.clear();
  kept_ = 0;
  spares_.clear();
  return true;
}

std::size_t EntryCache::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

bool EntryCache::holds(const AssetEntry& entry) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(&entry);
  return it != slots_.end() && it->second.state == State::Held;
}

bool EntryCache::under_way(const AssetEntry& entry) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(&entry);
  return it != slots_.end() && it->second.state != State::Held;
}

}  // namespace assets
