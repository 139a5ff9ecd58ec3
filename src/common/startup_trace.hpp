#pragma once

// Start-up milestones for the start-up benchmark: once the trace is on (the program's
// "--startup-trace" flag), each call writes one line "[startup-trace] <milestone> <us>" to standard
// error, where <us> is the system's monotonic clock in microseconds (the clock that every process
// on the machine shares, so a bench can set it beside the moment it started the program). Off, it
// does nothing. Callable from any thread.
#include <string_view>

namespace common {

// Turns the trace on when `argv` holds "--startup-trace"; called first thing in main().
void enable_startup_trace_if_requested(int argc, char** argv);

bool startup_trace_enabled();

void startup_trace(const char* milestone);

// One call of the page or its reply, traced as the milestone "<kind>:<command>" ("call", "reply"),
// so that the bench sees the chain of calls before the library table is ready. A command name
// comes from the page: anything but letters, digits and "_.:|/-" is written as "?", and at most 64
// characters of it.
void startup_trace_call(const char* kind, std::string_view command);

}  // namespace common
