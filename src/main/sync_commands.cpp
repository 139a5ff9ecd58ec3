/*
 * Wraps the shell's short synchronous commands. Each takes its state (debug settings, the pending
 * warning, the app handle, the allowed roots) as a parameter and turns it into JSON, a Result or a
 * call of `done`. reveal_in_finder alone takes a page-given path and resolves it through path_util
 * before testing its scope.
 */
#include "main/sync_commands.hpp"

#include "common/os_error.hpp"
#include "db_integrity/marker.hpp"
#include "path_util/path_util.hpp"

namespace commands {

nlohmann::ordered_json get_debug_settings(const DebugSettings& settings) { return to_json(settings); }

nlohmann::ordered_json get_pending_db_warning(const PendingDbWarning& pending) {
  auto warning = pending.get();
  // With no warning, the caller gets a JSON null rather than an empty object.
  if (!warning) return nullptr;
  return db_integrity::to_json(*warning);
}

Result<void> mark_desktop_database_initialized(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return fail(dir.error());
  return db_integrity::mark_database_initialized(*dir);
}

void reveal_in_finder(const std::string& path, const AllowedPaths& allowed, AppHandle& app,
                      AppHandle::RevealDone done) {
  // Links are resolved before the scope test, so a link inside a root that points outside every
  // root is refused.
  auto canonical = path_util::resolve_canonical_path(path, "reveal");
  if (!canonical) return done(fail(canonical.error()));
  if (!allowed.is_within_scope(*canonical)) return done(fail("reveal: path is outside allowed scope"));
  std::error_code ec;
  auto status = std::filesystem::status(*canonical, ec);
  if (ec) return done(fail(os_error_text(ec)));
  app.reveal_in_file_manager(*canonical, std::filesystem::is_directory(status), std::move(done));
}

std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Back off over continuation bytes so the cut lands on the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void log_frontend_decode_event(const DebugSettings& settings, const std::string& message, std::ostream& log) {
  if (!settings.frontend_decode_trace) return;
  constexpr std::size_t limit = 4096;
  if (message.size() > limit) {
    // A prefix of at most 4093 bytes plus "..." keeps the written message within 4096 bytes.
    log << "[frontend-decode] " << utf8_prefix(message, limit - 3) << "...\n";
  } else {
    log << "[frontend-decode] " << message << "\n";
  }
  log.flush();
}

}  // namespace commands
