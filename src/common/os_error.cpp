#include "common/os_error.hpp"

#include <cstring>

namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may not be the buffer), the
// POSIX one fills the buffer and returns a status. Overloads take whichever the C library has.
[[maybe_unused]] const char* described(const char* text, const char*) { return text; }
[[maybe_unused]] const char* described(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string os_error_description(int err) {
  char buffer[256] = {};
  return described(::strerror_r(err, buffer, sizeof buffer), buffer);
}

std::string os_error_text(int err) { return os_error_description(err) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}
