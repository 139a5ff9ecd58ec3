#pragma once

#include <string>
#include <system_error>

// The system's texts for an error number, as every message of ours shows them. Any thread: the C
// library's strerror may hand back a buffer that another thread's call overwrites.

// "No such file or directory".
std::string os_error_description(int err);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The same for an error code: the system's own codes read as their number does above, any other
// code as its category describes it, with its number.
std::string os_error_text(const std::error_code& ec);
