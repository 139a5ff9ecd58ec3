#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <system_error>

// The preflight and the marker write use it on the main thread; the defaults are safe on any.
namespace db_integrity {

// "Now" in ms since the epoch from the system clock: seconds times 1000 plus nanoseconds divided by
// 1,000,000, saturating at the unsigned 64-bit maximum, 0 before the epoch.
std::uint64_t clock_now_ms();

// What the preflight and the marker write take from the system. Tests replace the clock (to fix an
// incident folder's name) and the rename (to make one fail); the program uses the defaults.
struct Env {
  std::ostream* log = &std::cerr;
  std::function<std::uint64_t()> now = clock_now_ms;
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename =
      default_rename;

  static std::error_code default_rename(const std::filesystem::path& from, const std::filesystem::path& to);
  void line(const std::string& text) const;
};

// True when the path's metadata can be read, following symbolic links; any failure counts as absent.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace db_integrity
