#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.hpp"

// Once per application version the program refreshes the desktop's registration of its own
// application entry, so a replaced version does not keep showing the old icon and information.
// A failed refresh is retried at the next starts, at most three attempts per version. Every
// problem is one "[desktop-updater] ..." line on standard error; the start-up never waits for it.
namespace icon_refresh {

struct AttemptState {
  std::string version;
  std::uint32_t attempts = 0;
};

inline constexpr std::uint32_t max_attempts = 3;
inline constexpr const char* gate_file = ".last_lsregister_version";
inline constexpr const char* state_file = ".lsregister_attempt_state.json";

// Anything but a well-formed object with both keys (and nothing after it) reads as no attempts.
AttemptState read_attempt_state(const std::filesystem::path& path);
Result<void> write_attempt_state(const std::filesystem::path& path, const AttemptState& state);

struct ToolRun {
  bool started = false;
  std::string start_error;  // when not started
  bool success = false;
  std::string status;       // the exit status as text, when not successful
  std::string stderr_text;  // the tool's standard error
};

// What the refresh needs of the platform; tests replace each piece.
struct Platform {
  std::vector<std::filesystem::path> tool_candidates;
  std::function<Result<std::filesystem::path>()> current_executable;
  // The registered entry the executable belongs to, or nothing when it is not installed as one.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& executable)> bundle_for;
  // Whether programs here normally live in application bundles. Where they do not, a program that
  // is not installed (run from its build folder) is nothing to report, and nothing is printed.
  bool has_app_bundles = true;
  // The tool's arguments for that entry.
  std::function<std::vector<std::string>(const std::filesystem::path& bundle)> tool_args;
  std::function<ToolRun(const std::filesystem::path& tool, const std::vector<std::string>& args)> run_tool;
  // Runs the tool's thread; the program detaches it, tests may run it in place.
  std::function<Result<void>(std::function<void()>)> spawn;
};

// The desktop's facts on this platform: the desktop-entry database tool, and the applications
// folder of the installation prefix the executable lies in.
Platform desktop_platform();

// Called once by the setup step; returns at once and never fails.
void maybe_refresh_icon_registration(const std::string& version, const Result<std::filesystem::path>& app_data_dir,
                                     const Platform& platform, std::ostream& log);

}  // namespace icon_refresh
