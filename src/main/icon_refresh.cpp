/*
 * Refreshes the desktop icon registration once per program version by running a desktop-database
 * tool on a detached background thread. A gate file holding the last version that succeeded makes
 * every later call for that version return at once, and a small JSON retry state counts attempts
 * per version so retries stop after the third. The Platform value supplies the tool candidates,
 * executable lookup, folder location, arguments, process runner and thread spawner, and
 * maybe_refresh_icon_registration only sequences them. The retry state is written before the tool
 * runs; the gate is written and the state removed only after a successful run.
 */
#include "main/icon_refresh.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/bounded_file.hpp"
#include "common/bounded_json.hpp"
#include "common/os_error.hpp"

extern char** environ;

namespace icon_refresh {

namespace fs = std::filesystem;

namespace {

// The gate and the retry state lie in the application data directory, which the page can write;
// both are a few bytes, and one that is not is read as none, as a damaged one is.
constexpr std::size_t max_state_bytes = 4096;

// A missing, unreadable or oversized file yields an empty string, so callers see it as no gate or
// no state.
std::string read_text(const fs::path& p) { return read_bounded_file(p, max_state_bytes).value_or(std::string()); }

// An all-whitespace or empty input gives an empty string; otherwise both ends are stripped, e.g. "
// 1.2\n" becomes "1.2".
std::string trim(std::string s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

std::string prefix() { return "[desktop-updater] BUG-009: "; }

// Serialises the standard-error lines of the main thread and the tool's thread.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

void line(std::ostream& log, const std::string& text) {
  std::lock_guard lock(log_mutex());
  log << prefix() << text << "\n";
  log.flush();
}

std::string utf8_replaced(const std::string& bytes) {
  std::string out;
  nlohmann::json j = bytes;
  // Dumping with "replace" turns invalid sequences into U+FFFD; the quotes are dropped again.
  auto dumped = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto parsed = nlohmann::json::parse(dumped, nullptr, false);
  // If the round trip does not give back a string, the empty result is returned instead.
  return parsed.is_string() ? parsed.get<std::string>() : out;
}

// Spawns the tool with standard error on a pipe and standard output on /dev/null, collects all of
// standard error, then waits for the exit.
ToolRun run_process(const fs::path& tool, const std::vector<std::string>& args) {
  ToolRun run;
  int err_pipe[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the one duplicated onto its standard
  // error.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.start_error = os_error_description(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string tool_text = tool.string();
  argv.push_back(tool_text.data());
  // posix_spawn needs non-const char pointers, so the arguments are copied into strings that
  // outlive the call.
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    run.start_error = os_error_text(rc);
    return run;
  }
  run.started = true;
  char buffer[4096];
  // Reads until end-of-file; an interrupted read is retried and any other error just stops
  // collecting output.
  for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.stderr_text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success means a normal exit with code 0; status stays empty if the child neither exited nor
  // was signalled.
  run.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFEXITED(status))
    run.status = "exit status: " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    run.status = "signal: " + std::to_string(WTERMSIG(status));
  return run;
}

}  // namespace

// Any missing file, non-object, absent or mistyped field, or count above UINT32_MAX reads as the
// default state, i.e. no attempts.
AttemptState read_attempt_state(const fs::path& path) {
  auto text = read_text(path);
  auto parsed = bounded_json::parse(text, {max_state_bytes, bounded_json::default_max_depth});
  if (!parsed || !parsed->is_object()) return {};
  const auto& j = *parsed;
  auto v = j.find("version");
  auto a = j.find("attempts");
  if (v == j.end() || a == j.end() || !v->is_string() || !a->is_number_unsigned()) return {};
  auto n = a->get<std::uint64_t>();
  if (n > UINT32_MAX) return {};
  return {v->get<std::string>(), static_cast<std::uint32_t>(n)};
}

Result<void> write_attempt_state(const fs::path& path, const AttemptState& state) {
  nlohmann::ordered_json j;
  j["version"] = state.version;
  j["attempts"] = state.attempts;
  return write_file_atomic(path, j.dump(), false);
}

Platform desktop_platform() {
  Platform p;
  p.tool_candidates = {"/usr/bin/update-desktop-database", "/usr/local/bin/update-desktop-database"};
  p.current_executable = []() -> Result<fs::path> {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return exe;
  };
  // Installed as <prefix>/bin/quillora, the program's entry lives in <prefix>/share/applications.
  p.bundle_for = [](const fs::path& exe) -> std::optional<fs::path> {
    auto folder = exe.parent_path().parent_path() / "share" / "applications";
    std::error_code ec;
    if (exe.parent_path().filename() != "bin" || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
  };
  p.tool_args = [](const fs::path& bundle) { return std::vector<std::string>{bundle.string()}; };
  // With this false, an executable outside such a layout is skipped silently below.
  p.has_app_bundles = false;
  p.run_tool = run_process;
  // Thread creation failure is turned into a failed Result rather than escaping as an exception.
  p.spawn = [](std::function<void()> work) -> Result<void> {
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return {};
  };
  return p;
}

void maybe_refresh_icon_registration(const std::string& version, const Result<fs::path>& app_data_dir,
                                     const Platform& platform, std::ostream& log) {
  if (!app_data_dir) return line(log, "unable to resolve app data dir for icon refresh: " + app_data_dir.error());
  const fs::path dir = *app_data_dir;
  const fs::path gate = dir / gate_file;
  const fs::path state_path = dir / state_file;
  // A gate equal to this version means an earlier run succeeded; nothing is logged.
  if (trim(read_text(gate)) == version) return;

  auto state = read_attempt_state(state_path);
  // States of 3 or more recorded attempts for this version stop further runs.
  if (state.version == version && state.attempts > 2) {
    return line(
        log, "skipping lsregister after " + std::to_string(state.attempts) + " failed attempts for version " + version);
  }
  // Same version counts up, saturating at UINT32_MAX; another version restarts at 1, e.g. state
  // {"1.2", 2} gives 3 for "1.2" and 1 for "1.3".
  std::uint32_t attempt =
      state.version == version ? (state.attempts == UINT32_MAX ? UINT32_MAX : state.attempts + 1) : 1;

  auto exe = platform.current_executable();
  if (!exe) return line(log, "unable to resolve current executable for icon refresh: " + exe.error());
  auto bundle = platform.bundle_for(*exe);
  if (!bundle) {
    if (platform.has_app_bundles) line(log, "unable to resolve .app bundle from executable path " + exe->string());
    return;
  }

  std::error_code ec;
  // The attempt is recorded before the tool runs so a crash during the run still counts; a failure
  // here is logged but does not stop the run.
  fs::create_directories(dir, ec);
  if (ec) {
    line(log, "unable to create app data dir for retry state: " + ec.message());
  } else if (auto w = write_attempt_state(state_path, {version, attempt}); !w) {
    line(log, "unable to persist lsregister retry state: " + w.error());
  }

  std::optional<fs::path> tool;
  // The first existing candidate wins; existence check errors count as absent.
  for (const auto& candidate : platform.tool_candidates) {
    if (fs::exists(candidate, ec)) {
      tool = candidate;
      break;
    }
  }
  auto of = std::to_string(attempt) + " of " + std::to_string(max_attempts);
  if (!tool) return line(log, "lsregister binary not found on attempt " + of);

  // Everything is captured by copy except the log stream, which must outlive the detached thread.
  auto spawned = platform.spawn([platform, tool = *tool, bundle = *bundle, dir, gate, state_path, version, of, &log]() {
    auto run = platform.run_tool(tool, platform.tool_args(bundle));
    if (!run.started) return line(log, "failed to run lsregister -f attempt " + of + ": " + run.start_error);
    if (!run.success) {
      return line(log, "lsregister -f attempt " + of + " exited " + run.status + " for " + bundle.string() + ": " +
                           trim(utf8_replaced(run.stderr_text)));
    }
    line(log, "lsregister -f succeeded for " + bundle.string());
    std::error_code e;
    fs::create_directories(dir, e);
    if (e) return line(log, "unable to create app data dir after lsregister success: " + e.message());
    // The gate is written only after success, and the retry state is removed only after the gate
    // is stored; a removal error is ignored.
    if (auto w = write_file_atomic(gate, version, false); !w) {
      return line(log, "lsregister succeeded but failed to persist version gate: " + w.error());
    }
    fs::remove(state_path, e);
  });
  if (!spawned) line(log, "unable to spawn background lsregister thread: " + spawned.error());
}

}  // namespace icon_refresh
