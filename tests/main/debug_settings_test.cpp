/*
 * Tests how parse_debug_arguments turns command-line words into DebugSettings and what it writes
 * to the log, and how those settings serialize to JSON. A table of FlagCase rows drives one
 * parameterized test, and each row gives the arguments, the expected modes and switches, and the
 * exact log text. Together the rows show that unsupported values are reported and then re-read as
 * arguments of their own, and that a summary line appears only when the result differs from the
 * defaults.
 */
#include "common/debug_settings.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// One table row; name becomes the test's name suffix through the lambda at the end of the
// instantiation, and log is the complete expected log text, not a fragment.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  const char* decode_mode;
  const char* preload_mode;
  bool trace;
  bool debug;
  std::string log;
};

class DebugFlags : public testing::TestWithParam<FlagCase> {};

// Compares the whole log string, so any extra or missing line makes the row fail.
TEST_P(DebugFlags, ReadsTheArgumentsAsSpecified) {
  const auto& c = GetParam();
  std::ostringstream log;
  auto s = parse_debug_arguments(c.args, log);
  EXPECT_EQ(s.decode_mode, c.decode_mode);
  EXPECT_EQ(s.preload_mode, c.preload_mode);
  EXPECT_EQ(s.frontend_decode_trace, c.trace);
  EXPECT_EQ(s.native_decode_debug, c.debug);
  EXPECT_EQ(log.str(), c.log);
}

// Start of the summary line; the rest names both modes and both switches in a fixed order.
const std::string summary_prefix = "[desktop-debug] decode_mode=";

// Worked rows: "auto" and the defaults log nothing; "NATIVE" is rejected because matching is
// case-sensitive, and a rejection that leaves defaults logs no summary; "--decode-mode=native" and
// a trailing flag with no value are ignored silently; a later flag overrides an earlier one; a
// rejected value such as "--decode-trace" or "--decode-mode" is still parsed as its own argument,
// so the trace is set or "js" is read; unknown arguments pass unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugFlags,
    testing::Values(
        FlagCase{"none", {}, "auto", "auto", false, false, ""},
        FlagCase{"auto_value", {"--decode-mode", "auto"}, "auto", "auto", false, false, ""},
        FlagCase{"native_and_off",
                 {"--decode-mode", "native", "--preload-mode", "off"},
                 "native",
                 "off",
                 false,
                 false,
                 summary_prefix + "native preload_mode=off frontend_decode_trace=false native_decode_debug=false\n"},
        FlagCase{"capitals",
                 {"--decode-mode", "NATIVE"},
                 "auto",
                 "auto",
                 false,
                 false,
                 "[desktop-debug] ignoring unsupported decode mode argument: NATIVE\n"},
        FlagCase{"equals_form", {"--decode-mode=native"}, "auto", "auto", false, false, ""},
        FlagCase{"flag_last", {"x", "--decode-mode"}, "auto", "auto", false, false, ""},
        FlagCase{"later_wins",
                 {"--decode-mode", "js", "--decode-mode", "native"},
                 "native",
                 "auto",
                 false,
                 false,
                 summary_prefix + "native preload_mode=auto frontend_decode_trace=false native_decode_debug=false\n"},
        FlagCase{"both_switches",
                 {"--decode-debug", "--decode-trace"},
                 "auto",
                 "auto",
                 true,
                 true,
                 summary_prefix + "auto preload_mode=auto frontend_decode_trace=true native_decode_debug=true\n"},
        FlagCase{"long_switches",
                 {"--native-decode-debug", "--frontend-decode-trace"},
                 "auto",
                 "auto",
                 true,
                 true,
                 summary_prefix + "auto preload_mode=auto frontend_decode_trace=true native_decode_debug=true\n"},
        FlagCase{"mode_then_flag",
                 {"--decode-mode", "--decode-trace"},
                 "auto",
                 "auto",
                 true,
                 false,
                 "[desktop-debug] ignoring unsupported decode mode argument: --decode-trace\n" + summary_prefix +
                     "auto preload_mode=auto frontend_decode_trace=true native_decode_debug=false\n"},
        FlagCase{"preload_then_decode_flag",
                 {"--preload-mode", "--decode-mode", "js"},
                 "js",
                 "auto",
                 false,
                 false,
                 "[desktop-debug] ignoring unsupported preload mode argument: --decode-mode\n" + summary_prefix +
                     "js preload_mode=auto frontend_decode_trace=false native_decode_debug=false\n"},
        FlagCase{"others_ignored", {"--automation", "-psn_0_1", "--help"}, "auto", "auto", false, false, ""}),
    [](const testing::TestParamInfo<FlagCase>& p) { return std::string(p.param.name); });

}  // namespace

// dump() is compared as an exact string, so key names and their order are both fixed.
TEST(DebugSettingsJson, KeysInFixedOrder) {
  DebugSettings s;
  EXPECT_EQ(to_json(s).dump(),
            R"({"decodeMode":"auto","preloadMode":"auto","frontendDecodeTrace":false,"nativeDecodeDebug":false})");
}

// The "=1" form does not set the hold; only the bare flag does, and it logs its own line even with
// default modes.
TEST(DebugSettings, TheCopyHoldIsOnlyForItsOwnFlagAndStaysOutOfThePagesSettings) {
  std::ostringstream log;
  EXPECT_FALSE(
      parse_debug_arguments({"--automation", "--decode-debug", "--hold-library-copy=1"}, log).hold_library_copy);
  std::ostringstream held_log;
  auto held = parse_debug_arguments({"--automation", "--hold-library-copy"}, held_log);
  EXPECT_TRUE(held.hold_library_copy);
  EXPECT_EQ(held.decode_mode, "auto");
  EXPECT_NE(held_log.str().find("[desktop-debug] hold_library_copy=true"), std::string::npos) << held_log.str();
  // The hold is left out of the JSON, so held settings serialize exactly like defaults.
  EXPECT_EQ(to_json(held).dump(), to_json(DebugSettings{}).dump());
}
