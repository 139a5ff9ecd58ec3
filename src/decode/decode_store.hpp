#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The pixel bytes of frames decoded by "decode_frame", waiting for "take_decoded_frame" (their
// metadata has already gone to the page). At most eight are held; the ninth drops the oldest.
// Safe to use from any thread.
class DecodeStore {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Parks the samples and returns their id, "decode-<n>" with n counting from 1.
  std::string insert(std::vector<std::uint8_t> pixels);

  // Removes and returns the samples of `decode_id`; none when the id is not held.
  std::optional<std::vector<std::uint8_t>> take(const std::string& decode_id);

  std::size_t pending_count_live() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> frames_;
  std::deque<std::string> order_;  // oldest first; always exactly the keys of frames_
  std::atomic<std::uint64_t> next_id_{0};
};
