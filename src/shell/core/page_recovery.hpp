#pragma once

#include <cstdint>
#include <deque>
#include <string>

// What the window does when the page's web process has ended (crashed, killed, out of memory) or
// was ended by the shell for not answering: the page is loaded again in a new process, the library
// comes back from the database, and one line above the page says what happened. A page that keeps
// ending is not reloaded in a loop: past a few ends in a short time the line offers a reload
// instead. Main thread.
namespace page_recovery {

enum class Cause { crashed, out_of_memory, unresponsive };

struct Decision {
  bool reload;         // load the page again now; false: offer the reload to the user
  std::string notice;  // the one line shown above the page
};

inline constexpr std::size_t max_reloads_in_window = 3;
inline constexpr std::int64_t reload_window_ms = 60000;

class Policy {
 public:
  // `now_ms` from a monotonic clock.
  Decision on_ended(Cause cause, std::int64_t now_ms);

 private:
  std::deque<std::int64_t> reloads_;
};

}  // namespace page_recovery
