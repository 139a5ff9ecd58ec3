#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

// What a decode helper may do once it has started: the resource limits, the system-call filter
// and the fault reporter that tells the backend why the helper died. Runs in the helper only.
namespace decode::helper {

struct SandboxLimits {
  std::uint64_t address_space_bytes = 0;      // 0: no limit (sanitizer builds reserve terabytes)
  std::uint64_t stack_bytes = 0;              // the stack of the thread that parses and decodes
  std::uint32_t cpu_seconds_per_request = 0;  // 0: no limit
};

// True when this build runs under AddressSanitizer, whose shadow memory no address-space limit fits.
bool built_with_address_sanitizer();

// The address-space limit, no core files, and a small descriptor table.
Result<void> apply_resource_limits(const SandboxLimits& limits);

// Makes the process's CPU time limit `seconds` from now (SIGXCPU when it runs out).
void set_cpu_budget(std::uint32_t seconds);

// Installs handlers for the fatal signals that send a StoppedReport on `socket` and then let the
// signal end the process. Each thread that may fault calls use_alternate_signal_stack() too.
void install_fault_reporter(int socket);
void use_alternate_signal_stack();

// The system-call filter: memory, the passed descriptors, the socket's messages, memfds, time and
// signals; no file opens, no sockets, no exec, no new processes. A call outside it raises SIGSYS,
// which the fault reporter names, so a call the codecs need and the filter lacks shows at once.
Result<void> install_syscall_filter(bool allow_threads);

// The name of system call `number` on this machine ("openat"), or its number as text.
std::string system_call_name(int number);

}  // namespace decode::helper
