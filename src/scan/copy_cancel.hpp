#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// How a batch copy already running in the backend learns that its import was aborted: the page
// names its import with a token on every batch and sends the token once more to cancel. Every
// thread of a batch reads the flag before it starts its next file, so an abort lets each one
// finish only the file it has in hand. Any thread.
namespace scan {

class CopyCancels {
 public:
  using Flag = std::shared_ptr<const std::atomic<bool>>;

  // The flag of `token`, shared with every batch of the same token; already set when the token
  // was cancelled before this batch arrived (its call crossed the cancel on the way). An empty
  // token gives a flag that is never set.
  Flag flag_for(const std::string& token);

  // Sets the flag of `token` for the batches that run now and for any that arrive later.
  void cancel(const std::string& token);

  // Returns once `flag` is set by a cancel, or once the program is quitting. For the copy hold of
  // the end-to-end tests only ("--hold-library-copy"): nothing else waits for a cancel.
  void wait_for_cancel(const Flag& flag);

 private:
  // Tokens cancelled lately, remembered for calls still on their way; the oldest are forgotten
  // past this many, so a page cannot grow the set without bound.
  static constexpr std::size_t kRememberedCancels = 256;

  std::mutex mutex_;
  std::condition_variable cancelled_now_;
  std::unordered_map<std::string, std::weak_ptr<std::atomic<bool>>> running_;
  std::deque<std::string> cancelled_order_;
  std::unordered_map<std::string, bool> cancelled_;
};

}  // namespace scan
