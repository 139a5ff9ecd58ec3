#pragma once

#include <cstdint>

// WebKit only asks whether the page's web process still answers when it sends it something that
// waits for an answer (an input event, a load): a page that hangs while nobody uses the window
// would never be noticed. The shell sends the web process a tiny message every `interval_ms` while
// the window is shown and nothing holds the page on purpose (a dialog of the page's own waits for
// the user), and ends the process when one is left unanswered for `silence_limit_ms`. Main thread.
namespace page_probe {

inline constexpr std::int64_t interval_ms = 2000;
// What WebKit allows before it calls a process unresponsive (about 3 s), and the grace the shell
// gives a page busy with one long stretch of work on top of it.
inline constexpr std::int64_t silence_limit_ms = 13000;

enum class Step {
  wait,  // a probe is on its way and not late yet
  send,  // send probe `Probe::current()` now
  end,   // the last probe went unanswered too long: end the web process
};

class Probe {
 public:
  // `now_ms` from a monotonic clock; called every `interval_ms` while probing.
  Step tick(std::int64_t now_ms);
  // The web process answered probe `id`; an answer from an earlier process or probe is ignored.
  void answered(std::uint64_t id);
  // Nothing is being waited for any more: the window was hidden, a dialog holds the page, or the
  // web process was replaced. The next tick sends a fresh probe.
  void pause();
  std::uint64_t current() const { return sent_; }

 private:
  std::uint64_t sent_ = 0;
  bool waiting_ = false;
  std::int64_t sent_at_ms_ = 0;
};

}  // namespace page_probe
