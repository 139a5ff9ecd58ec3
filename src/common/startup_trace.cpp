/*
 * Writes timestamped milestone lines to standard error once a flag in argv turns them on; each
 * call checks that flag first and returns at once when it is off.
 */
#include "common/startup_trace.hpp"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace common {

namespace {
std::atomic<bool> trace_on{false};
}  // namespace

void enable_startup_trace_if_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--startup-trace") == 0) trace_on.store(true, std::memory_order_relaxed);
  }
}

bool startup_trace_enabled() { return trace_on.load(std::memory_order_relaxed); }

void startup_trace(const char* milestone) {
  if (!startup_trace_enabled()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 12 s and 345678901 ns gives 12345678.
  long long us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  (void)std::fprintf(stderr, "[startup-trace] %s %lld\n", milestone, us);
}

void startup_trace_call(const char* kind, std::string_view command) {
  if (!startup_trace_enabled()) return;
  std::string milestone = std::string(kind) + ":";
  for (char c : command.substr(0, 64)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("_.:|/-", c) != nullptr;
    // The '\0' test is needed because strchr matches the terminating nul, so a nul byte would
    // otherwise pass as plain.
    milestone += plain && c != '\0' ? c : '?';
  }
  startup_trace(milestone.c_str());
}

}  // namespace common
