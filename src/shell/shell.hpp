#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/invoke.hpp"
#include "common/result.hpp"
#include "common/state.hpp"
#include "path_util/runtime_grants.hpp"
#include "shell/core/app_context.hpp"
#include "shell/core/menu_model.hpp"

// A handle to the main window of its own, apart from the shell: a thread that must reach the
// window later (the start-up's fallback) holds one instead of the shell, so that it touches
// nothing of a shell that has gone. Once the window or the event loop has ended, a request through
// it does nothing.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  // Any thread: on the main thread, shows the window (without focus) unless it is visible.
  virtual void show_if_hidden() = 0;
};

// The desktop shell as the rest of the program sees it: one main window with its web view, the
// event loop on the main thread, and one way to post work to that thread. The GTK/WebKit
// implementation lives behind this interface; nothing outside src/shell sees a platform type.
class Shell : public AppHandle {
 public:
  // Any thread: runs `task` on the main thread, in order. Once the event loop has ended the task
  // never runs (and is never destroyed): nothing it holds is touched after its owner has gone.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Main thread: the main window's own handle, or null when there is no main window.
  virtual std::shared_ptr<WindowHandle> main_window_handle() = 0;

  // Main thread only.
  virtual bool has_main_window() const = 0;
  virtual Result<bool> is_main_window_visible() const = 0;
  virtual Result<void> show_main_window() = 0;
  virtual Result<void> focus_main_window() = 0;
  // Sends `event` with `payload` to every listener of the page.
  virtual Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // A blocking message box; returns when the user has dismissed it.
  virtual void show_blocking_dialog(const std::string& kind, const std::string& title, const std::string& text) = 0;

  // Installs the menu bar; custom items report their id to the menu hook of the configuration.
  virtual Result<void> set_application_menu(const MenuBar& bar) = 0;
  // Asks the event loop to end and the program to start again.
  virtual void request_restart() = 0;
  virtual bool restart_requested() const = 0;

  virtual const AppContext& context() const = 0;
  virtual StateRegistry& state() = 0;
  virtual RuntimeGrants& grants() = 0;
};

// A plugin command handler: called on the main thread with the call, answers through the responder
// (from any thread). Registered per group ("fs", "sql", ...).
using PluginHandler =
    std::function<void(Shell& shell, const std::string& command, const Invocation& call, Responder respond)>;

struct ShellConfig {
  bool automation = false;  // hand the web view to WebDriver
  bool dev_server = false;  // load the page from the development server instead of the asset table
  // Called once on the main thread before the event loop shows anything; an error ends the start-up.
  std::function<Result<void>(Shell&)> setup;
  // Called on the main thread for each page-load event: finished (or started) and the web view label.
  std::function<void(Shell&, bool finished, const std::string& label)> page_load;
  // The own commands: returns false for a name it does not know.
  std::function<bool(Shell&, const Invocation&, Responder)> dispatcher;
  // Whether the dispatcher serves a name (asked on the main thread before a call is admitted);
  // empty: the dispatcher answers every name, with not-found for those it does not know.
  std::function<bool(std::string_view)> knows_command;
  // Called on the main thread with the id of every custom menu item the user chooses.
  std::function<void(Shell&, const std::string& item_id)> menu_event;
  std::vector<std::pair<std::string, PluginHandler>> plugins;
};

// Builds the GTK/WebKit shell. `args` are the program's arguments (GTK takes its own).
std::unique_ptr<Shell> create_gtk_shell(AppContext context, StateRegistry& state, ShellConfig config);

// Runs the shell's event loop until the user quits; the error says why the application could not
// be built or started.
Result<void> run_shell(Shell& shell);

// Before any window exists: one blocking informational alert. Does nothing when no display can be
// opened.
void show_startup_message(const std::string& message);

// The platform's temporary directory for the lock file: the per-user runtime directory when the
// session has one, else the system's temporary directory.
std::string platform_temp_dir();
