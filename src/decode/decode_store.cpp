/*
 * Holds decoded pixel buffers under generated ids until take removes them, keeping at most
 * kCapacity under one mutex. order_ lists the same ids as frames_, oldest first, so insert evicts
 * from its front and take removes the id from both.
 */
#include "decode/decode_store.hpp"

#include <algorithm>

std::string DecodeStore::insert(std::vector<std::uint8_t> pixels) {
  // The id is drawn before the lock so that concurrent decodes never share one.
  std::string id = "decode-" + std::to_string(next_id_.fetch_add(1) + 1);
  std::lock_guard lock(mutex_);
  frames_.emplace(id, std::move(pixels));
  order_.push_back(id);
  while (order_.size() > kCapacity) {
    frames_.erase(order_.front());
    order_.pop_front();
  }
  return id;
}

std::optional<std::vector<std::uint8_t>> DecodeStore::take(const std::string& decode_id) {
  std::lock_guard lock(mutex_);
  auto it = frames_.find(decode_id);
  if (it == frames_.end()) return std::nullopt;
  std::vector<std::uint8_t> pixels = std::move(it->second);
  frames_.erase(it);
  // The id was just found in frames_, and order_ holds the same keys, so find reaches it here.
  order_.erase(std::find(order_.begin(), order_.end(), decode_id));
  return pixels;
}

std::size_t DecodeStore::pending_count_live() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}
