#pragma once

#include <string>
#include <string_view>

// Any thread.
namespace decode {

// The path as text (invalid UTF-8 replaced), cut after its last "/" or "\": decode diagnostics
// never show more of a path than its last component.
std::string redact_path_for_log(std::string_view path);

}  // namespace decode
