#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

// The command-line debug flags. Immutable once read; safe to read from any thread.
struct DebugSettings {
  std::string decode_mode = "auto";   // "js", "native" or "auto"
  std::string preload_mode = "auto";  // "on", "off" or "auto"
  bool frontend_decode_trace = false;
  bool native_decode_debug = false;
  // "--hold-library-copy", for the end-to-end tests of an abort: each copying thread of a batch
  // copy waits after its first file until its import is cancelled, so that a test can abort while
  // the batch is certainly in the backend. Not among the settings the page reads.
  bool hold_library_copy = false;
};

// The reply of "get_debug_settings": the four keys in this order.
nlohmann::ordered_json to_json(const DebugSettings& s);

// Reads the flags from the arguments after the program name, writing the "[desktop-debug] ..." lines
// to `log`.
DebugSettings parse_debug_arguments(const std::vector<std::string>& args, std::ostream& log);
