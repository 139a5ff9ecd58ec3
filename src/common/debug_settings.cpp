/*
 * Turns command-line flags into DebugSettings, and those settings into the page's JSON reply. The
 * arguments are walked once: a mode flag takes the argument after it as its value, a boolean flag
 * stands alone, and anything else is passed over. The summary line is logged only when a setting
 * differs from its default, and the hold flag has a line of its own.
 */
#include "common/debug_settings.hpp"

#include <algorithm>
#include <array>
#include <string_view>

nlohmann::ordered_json to_json(const DebugSettings& s) {
  // ordered_json keeps insertion order, so the reply lists the keys in the order written here.
  nlohmann::ordered_json j;
  j["decodeMode"] = s.decode_mode;
  j["preloadMode"] = s.preload_mode;
  j["frontendDecodeTrace"] = s.frontend_decode_trace;
  j["nativeDecodeDebug"] = s.native_decode_debug;
  return j;
}

namespace {

template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace

DebugSettings parse_debug_arguments(const std::vector<std::string>& args, std::ostream& log) {
  static constexpr std::array<std::string_view, 3> decode_modes{"js", "native", "auto"};
  static constexpr std::array<std::string_view, 3> preload_modes{"on", "off", "auto"};
  DebugSettings s;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--decode-mode" || arg == "--preload-mode") {
      bool decode = arg == "--decode-mode";
      // A mode flag that is the last argument has no value, so parsing stops there; flags read
      // before it still apply.
      if (i + 1 >= args.size()) break;
      const std::string& value = args[i + 1];
      bool valid = decode ? one_of(value, decode_modes) : one_of(value, preload_modes);
      if (valid) {
        (decode ? s.decode_mode : s.preload_mode) = value;
        i += 2;
      } else {
        // The value is reported and then examined as an argument of its own.
        log << "[desktop-debug] ignoring unsupported " << (decode ? "decode" : "preload") << " mode argument: " << value
            << "\n";
        // For example, in "--decode-mode --decode-debug" the second argument is not a mode, so it
        // is logged and then read as a flag, which sets native_decode_debug.
        i += 1;
      }
      continue;
    }
    if (arg == "--native-decode-debug" || arg == "--decode-debug") s.native_decode_debug = true;
    if (arg == "--frontend-decode-trace" || arg == "--decode-trace") s.frontend_decode_trace = true;
    if (arg == "--hold-library-copy") s.hold_library_copy = true;
    ++i;
  }
  // hold_library_copy is left out of this line and logged on its own below.
  if (s.decode_mode != "auto" || s.preload_mode != "auto" || s.frontend_decode_trace || s.native_decode_debug) {
    log << "[desktop-debug] decode_mode=" << s.decode_mode << " preload_mode=" << s.preload_mode
        << " frontend_decode_trace=" << (s.frontend_decode_trace ? "true" : "false")
        << " native_decode_debug=" << (s.native_decode_debug ? "true" : "false") << "\n";
  }
  if (s.hold_library_copy) {
    log << "[desktop-debug] hold_library_copy=true: batch copies wait after each thread's first file until "
           "their import is cancelled\n";
  }
  return s;
}
