#include "common/startup_trace.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace common {

void startup_trace(const char* milestone) {
  static const bool on = std::getenv("QUILLORA_STARTUP_TRACE") != nullptr;
  if (!on) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  long long us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  std::fprintf(stderr, "[startup-trace] %s %lld\n", milestone, us);
}

}  // namespace common
