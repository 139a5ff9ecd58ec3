#include "scan/copy_cancel.hpp"

#include <chrono>

#include "common/quit_signal.hpp"

namespace scan {

CopyCancels::Flag CopyCancels::flag_for(const std::string& token) {
  if (token.empty()) return std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  if (cancelled_.count(token)) return std::make_shared<std::atomic<bool>>(true);
  auto& slot = running_[token];
  auto flag = slot.lock();
  if (!flag) {
    flag = std::make_shared<std::atomic<bool>>(false);
    slot = flag;
  }
  // Entries of batches that have finished are dropped as new ones come, so the map holds about
  // as many tokens as there are imports running.
  for (auto it = running_.begin(); it != running_.end();) {
    it = it->second.expired() ? running_.erase(it) : std::next(it);
  }
  return flag;
}

void CopyCancels::cancel(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = running_.find(token);
  if (it != running_.end()) {
    if (auto flag = it->second.lock()) flag->store(true, std::memory_order_release);
    running_.erase(it);
  }
  if (cancelled_.emplace(token, true).second) {
    cancelled_order_.push_back(token);
    if (cancelled_order_.size() > kRememberedCancels) {
      cancelled_.erase(cancelled_order_.front());
      cancelled_order_.pop_front();
    }
  }
  cancelled_now_.notify_all();
}

void CopyCancels::wait_for_cancel(const Flag& flag) {
  std::unique_lock lock(mutex_);
  // The quit raises no notice of its own; a look now and then lets the exit join the thread.
  while (!flag->load(std::memory_order_acquire) && !quit_signal::raised()) {
    cancelled_now_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace scan
