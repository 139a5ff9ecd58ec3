#include "main/setup.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "common/startup_trace.hpp"
#include "db_integrity/preflight.hpp"
#include "main/icon_refresh.hpp"
#include "main/menu.hpp"
#include "main/pending_db_warning.hpp"
#include "main/secure_store.hpp"
#include "path_util/allowed_paths.hpp"
#include "scan/manifest.hpp"

namespace {

// Shows the main window once the fallback's wait ends if its page never finished loading. The
// thread holds the window's own handle, never the shell (which may be gone when it wakes: a quit
// in the first seconds), and is never joined.
void start_window_fallback(std::shared_ptr<WindowHandle> window, std::function<void(std::chrono::milliseconds)> wait) {
  try {
    std::thread([window = std::move(window), wait = std::move(wait)] {
      wait(window_fallback_delay);
      window->show_if_hidden();
    }).detach();
  } catch (const std::system_error& e) {
    std::cerr << "[startup] unable to spawn first-frame fallback: " << e.what() << "\n";
  }
}

}  // namespace

Result<void> setup_hook(Shell& shell) {
  auto menu = build_menu(shell.context());
  if (!menu) return fail(menu.error());
  auto installed = shell.set_application_menu(*menu);
  if (!installed) return fail(installed.error());

  shell.state().manage(std::make_shared<SecureStoreConfig>(SecureStoreConfig{shell.context().identifier}));

  auto data_dir = shell.app_data_dir();
  if (data_dir) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(*data_dir, ec);
    if (ec) {
      std::filesystem::create_directories(*data_dir, ec);
      canonical = std::filesystem::canonical(*data_dir, ec);
    }
    if (!ec) {
      if (auto allowed = shell.state().get<AllowedPaths>()) allowed->add_root(canonical);
      // The first start's library scan finds an empty library instead of a missing folder.
      if (auto made = scan::ensure_managed_library(canonical); !made) std::cerr << "[startup] " << made.error() << "\n";
    }

    // The check runs to completion here, before the page can open the database.
    common::startup_trace("preflight-start");
    auto checked = db_integrity::prepare_database(*data_dir);
    common::startup_trace("preflight-done");
    if (!checked) {
      shell.show_blocking_dialog("error", db_recovery_stopped_title, db_recovery_stopped_text);
      return fail(checked.error());
    }
    if (*checked) {
      if (auto pending = shell.state().get<PendingDbWarning>()) pending->store(**checked);
    }
  }

  icon_refresh::maybe_refresh_icon_registration(shell.context().version, data_dir, icon_refresh::desktop_platform(),
                                                std::cerr);
  if (auto window = shell.main_window_handle()) {
    auto given = shell.state().get<WindowFallbackWait>();
    std::function<void(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds delay) {
      std::this_thread::sleep_for(delay);
    };
    if (given && given->wait) wait = given->wait;
    start_window_fallback(std::move(window), std::move(wait));
  }
  return {};
}

void page_load_hook(Shell& shell, bool finished, const std::string& label) {
  if (!finished || label != "main") return;
  auto visible = shell.is_main_window_visible();
  if (!visible || !*visible) {
    (void)shell.show_main_window();
    (void)shell.focus_main_window();
  }
  auto pending = shell.state().get<PendingDbWarning>();
  if (!pending) return;
  if (auto warning = pending->get()) {
    auto r = shell.emit("desktop://db-integrity-warning", db_integrity::to_json(*warning));
    if (!r) std::cerr << "[db-integrity] unable to emit recovery warning: " << r.error() << "\n";
  }
}
