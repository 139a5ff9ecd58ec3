/*
 * Decides, each time the page's process ends, whether to reload now or leave the reload to the
 * user, using a sliding window of recent automatic reloads.
 */
#include "shell/core/page_recovery.hpp"

namespace page_recovery {

Decision Policy::on_ended(Cause cause, std::int64_t now_ms) {
  while (!reloads_.empty() && now_ms - reloads_.front() >= reload_window_ms) reloads_.pop_front();
  if (reloads_.size() >= max_reloads_in_window) {
    return {false, "The page stopped unexpectedly again. Reload it when you are ready."};
  }
  reloads_.push_back(now_ms);
  switch (cause) {
    case Cause::out_of_memory:
      return {true, "The page ran out of memory and was reloaded."};
    case Cause::unresponsive:
      return {true, "The page stopped responding and was reloaded."};
    case Cause::crashed:
      break;
  }
  return {true, "The page stopped unexpectedly and was reloaded."};
}

}  // namespace page_recovery
