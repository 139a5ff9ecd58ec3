#include "shell/core/page_probe.hpp"

namespace page_probe {

Step Probe::tick(std::int64_t now_ms) {
  if (waiting_) {
    if (now_ms - sent_at_ms_ < silence_limit_ms) return Step::wait;
    // Ended once; whatever comes of it starts again from a fresh probe.
    waiting_ = false;
    return Step::end;
  }
  ++sent_;
  waiting_ = true;
  sent_at_ms_ = now_ms;
  return Step::send;
}

void Probe::answered(std::uint64_t id) {
  if (id == sent_) waiting_ = false;
}

void Probe::pause() { waiting_ = false; }

}  // namespace page_probe
