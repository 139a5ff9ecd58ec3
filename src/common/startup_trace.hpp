#pragma once

// Start-up milestones for the start-up benchmark: with QUILLORA_STARTUP_TRACE set in the
// environment, each call writes one line "[startup-trace] <milestone> <us>" to standard error,
// where <us> is the system's monotonic clock in microseconds (the clock that every process on the
// machine shares, so a bench can set it beside the moment it started the program). Without the
// variable it does nothing. Callable from any thread.
namespace common {

void startup_trace(const char* milestone);

}  // namespace common
