/*
 * Supplies the system defaults behind Env: a millisecond clock, a rename that reports errno, a
 * flushed log line and an existence test that follows links.
 */
#include "db_integrity/env.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <limits>

namespace db_integrity {

// Reads seconds and the leftover nanoseconds separately, so the milliseconds cannot overflow. For
// example, 5 s and 250,000,000 ns give 5 × 1000 + 250 = 5250.
std::uint64_t clock_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  auto s = static_cast<std::uint64_t>(seconds.count());
  auto ms = static_cast<std::uint64_t>(nanos) / 1000000u;
  // Checks whether s × 1000 + ms would pass the maximum before multiplying, and returns the
  // maximum when it would.
  if (s > (max - ms) / 1000u) return max;
  return s * 1000u + ms;
}

std::error_code Env::default_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

void Env::line(const std::string& text) const {
  // A null log silences every line. Otherwise each line is flushed at once, so it is visible even
  // if the process stops right after.
  if (log == nullptr) return;
  *log << text << '\n';
  log->flush();
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure counts as absent, including a dangling link and a permission error.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace db_integrity
