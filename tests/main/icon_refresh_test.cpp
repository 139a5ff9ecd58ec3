/*
 * Tests maybe_refresh_icon_registration, which runs a registration tool on the installed bundle
 * once per program version, counting attempts in a state file and writing the version to a gate
 * file on success. Rig builds a Platform of fake callbacks: spawn runs the work inline so results
 * are visible at once, and run_tool records the state file as it is at call time and returns a
 * result the test picks. The tests show the attempt count is saved before the tool runs, success
 * removes the state file, a version is given three attempts, and missing tools or bundles are
 * handled separately.
 */
#include "main/icon_refresh.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace icon_refresh;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A platform whose tool thread runs in place and whose tool result the test chooses.
struct Rig {
  // Each Rig gets its own temporary folder, so state and gate files never carry over between
  // tests.
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path tool = tmp.path() / "tool";
  fs::path bundle = tmp.path() / "share/applications";
  // Default result: the tool started and succeeded.
  ToolRun result{true, {}, true, {}, {}};
  // Snapshot of the state file at each tool call, which proves the attempt was counted before the
  // tool ran.
  std::vector<std::string> state_seen_by_tool;
  int runs = 0;
  // When false, bundle_for finds no bundle for the executable.
  bool installed = true;
  // When false, the only tool candidate points at a path that does not exist.
  bool has_tool = true;
  std::ostringstream log;

  // Creates the bundle folder and a tool file, but not the data folder, which the code under test
  // must create before writing state.
  Rig() {
    fs::create_directories(bundle);
    std::ofstream(tool) << "#!/bin/sh\n";
  }

  Platform platform() {
    Platform p;
    p.tool_candidates = {has_tool ? tool : tmp.path() / "missing-tool"};
    // Fixed executable path; it appears in the message logged when no bundle is found.
    p.current_executable = [this]() -> Result<fs::path> { return tmp.path() / "bin/quillora"; };
    p.bundle_for = [this](const fs::path&) -> std::optional<fs::path> {
      if (!installed) return std::nullopt;
      return bundle;
    };
    p.tool_args = [](const fs::path& b) { return std::vector<std::string>{b.string()}; };
    p.run_tool = [this](const fs::path&, const std::vector<std::string>&) {
      ++runs;
      state_seen_by_tool.push_back(read(data / state_file));
      return result;
    };
    // Runs the work on the calling thread, so everything is finished when start returns.
    p.spawn = [](std::function<void()> work) -> Result<void> {
      work();
      return {};
    };
    return p;
  }

  // Passes the data folder as a successful Result, one start per call.
  void start(const std::string& version = "1.1.0-rc.14") {
    maybe_refresh_icon_registration(version, Result<fs::path>(data), platform(), log);
  }
};

}  // namespace

TEST(IconRefresh, FirstStartCountsTheAttemptBeforeTheToolAndRecordsSuccess) {
  Rig r;
  r.start();
  ASSERT_EQ(r.runs, 1);
  EXPECT_EQ(r.state_seen_by_tool[0], R"({"version":"1.1.0-rc.14","attempts":1})");
  EXPECT_EQ(read(r.data / gate_file), "1.1.0-rc.14");
  EXPECT_FALSE(fs::exists(r.data / state_file));
  EXPECT_EQ(r.log.str(), "[desktop-updater] BUG-009: lsregister -f succeeded for " + r.bundle.string() + "\n");

  // A gate file holding the same version with a trailing newline still counts as done, so the
  // second start runs nothing and logs nothing.
  std::ofstream(r.data / gate_file) << "1.1.0-rc.14\n";
  r.log.str("");
  r.start();
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(r.log.str(), "");
}

TEST(IconRefresh, FailuresAreRetriedThreeTimesPerVersion) {
  Rig r;
  // Started but failed; the stderr text has surrounding whitespace and an invalid byte, both of
  // which are cleaned up in the logged line.
  r.result = ToolRun{true, {}, false, "exit status: 2", "  bad \xff entry\n"};
  // Four starts: three runs counted 1 to 3, then the fourth only logs the skip and leaves attempts
  // at 3.
  for (int i = 0; i < 4; ++i) r.start();
  EXPECT_EQ(r.runs, 3);
  auto log = r.log.str();
  EXPECT_NE(log.find("lsregister -f attempt 1 of 3 exited exit status: 2 for " + r.bundle.string() +
                     ": bad \xEF\xBF\xBD entry\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("lsregister -f attempt 3 of 3 exited"), std::string::npos);
  EXPECT_NE(log.find("skipping lsregister after 3 failed attempts for version 1.1.0-rc.14\n"), std::string::npos);
  EXPECT_EQ(read(r.data / state_file), R"({"version":"1.1.0-rc.14","attempts":3})");

  // A new version starts again at attempt 1.
  r.result.success = true;
  // A different version is not blocked by the old count and begins again with attempts 1.
  r.start("1.2.0");
  EXPECT_EQ(r.runs, 4);
  EXPECT_EQ(r.state_seen_by_tool.back(), R"({"version":"1.2.0","attempts":1})");
}

TEST(IconRefresh, DamagedStateMissingToolAndUninstalledProgram) {
  {
    Rig r;
    fs::create_directories(r.data);
    // Each damaged form (bad JSON, no attempts, trailing text, negative count) reads as zero
    // attempts.
    for (const char* damaged :
         {"{not json", R"({"version":"1.1.0-rc.14"})", R"({"version":"1.1.0-rc.14","attempts":2} x)",
          R"({"version":"1.1.0-rc.14","attempts":-1})"}) {
      std::ofstream(r.data / state_file) << damaged;
      EXPECT_EQ(read_attempt_state(r.data / state_file).attempts, 0u) << damaged;
    }
    // Unknown keys and a different key order still parse.
    std::ofstream(r.data / state_file) << R"({"attempts":1,"extra":true,"version":"1.1.0-rc.14"})";
    EXPECT_EQ(read_attempt_state(r.data / state_file).attempts, 1u);
  }
  {
    Rig r;
    r.has_tool = false;
    // A missing tool counts as a failed attempt, with its own message, and the tool is never
    // invoked.
    for (int i = 0; i < 4; ++i) r.start();
    EXPECT_EQ(r.runs, 0);
    auto log = r.log.str();
    EXPECT_NE(log.find("lsregister binary not found on attempt 1 of 3\n"), std::string::npos);
    EXPECT_NE(log.find("lsregister binary not found on attempt 3 of 3\n"), std::string::npos);
    EXPECT_NE(log.find("skipping lsregister after 3 failed attempts"), std::string::npos);
  }
  {
    Rig r;
    r.installed = false;
    // An unresolved bundle is logged but not counted, so no state file is written.
    r.start();
    EXPECT_EQ(r.runs, 0);
    EXPECT_EQ(r.log.str(), "[desktop-updater] BUG-009: unable to resolve .app bundle from executable path " +
                               (r.tmp.path() / "bin/quillora").string() + "\n");
    EXPECT_FALSE(fs::exists(r.data / state_file));
  }
  {
    // Where programs are not bundles, one run from its build folder says nothing and counts nothing.
    Rig r;
    r.installed = false;
    auto p = r.platform();
    p.has_app_bundles = false;
    // With has_app_bundles false the missing bundle is expected, so nothing is logged.
    maybe_refresh_icon_registration("1.1.0", Result<fs::path>(r.data), p, r.log);
    EXPECT_EQ(r.runs, 0);
    EXPECT_EQ(r.log.str(), "");
    EXPECT_FALSE(fs::exists(r.data / state_file));
  }
}

// The real platform runs a shell, reports exit codes as "exit status: N", captures stderr
// verbatim, and reports a binary that cannot start through started and start_error rather than as
// a tool failure.
TEST(IconRefresh, TheDesktopPlatformRunsTheToolAndReadsItsStandardError) {
  auto p = desktop_platform();
  auto ok = p.run_tool("/bin/sh", {"-c", "exit 0"});
  EXPECT_TRUE(ok.started);
  EXPECT_TRUE(ok.success);
  auto bad = p.run_tool("/bin/sh", {"-c", "echo broken entry >&2; exit 3"});
  EXPECT_TRUE(bad.started);
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.status, "exit status: 3");
  EXPECT_EQ(bad.stderr_text, "broken entry\n");
  auto missing = p.run_tool("/nonexistent/tool", {});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.start_error.empty());
  EXPECT_EQ(p.bundle_for("/work/build/quillora"), std::nullopt);
  EXPECT_FALSE(p.has_app_bundles);
}
