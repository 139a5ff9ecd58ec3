#pragma once

#include <cstdint>
#include <functional>

// The decode helper's side: what the executable does when the backend starts it in helper mode.
// Main thread of the executable, before anything else in main().
namespace decode::helper {

// Test executables act on a request in the helper before its frame is decoded (to make a helper
// crash, stall or break its sandbox on purpose). The program itself passes none.
struct HelperHooks {
  std::function<void(std::uint32_t frame_index)> before_decode;
};

// Called first thing in main(). With the helper argument it serves the backend until the socket
// closes and never returns; otherwise it returns at once and marks this executable as one that
// can be started as a helper.
void run_helper_if_requested(int argc, char** argv, const HelperHooks* hooks = nullptr);

// Whether this executable's main() called run_helper_if_requested.
bool helper_mode_available();

}  // namespace decode::helper
