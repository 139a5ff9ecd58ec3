#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/events.hpp"
#include "shell/core/page_probe.hpp"
#include "shell/core/page_recovery.hpp"
#include "shell/core/plugin_router.hpp"
#include "shell/gtk/navigation_policy.hpp"
#include "shell/gtk/page_transport.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater_plugin.hpp"

// The GTK/WebKit shell behind the Shell interface, split by role:
//   GtkShell (gtk_shell.cpp, page_scheme.cpp, page_recovery.cpp)  the window and its web view, their
//     lifetime, the page's own schemes, events to the page, a web process that ended or stopped
//     answering;
//   PageTransport (page_transport.hpp)  the page's calls in and their replies out, on every road;
//   PluginRouter (core/plugin_router.hpp, builtin_plugins.hpp)  where an admitted call goes, with
//     one table of plugins;
//   NavigationPolicy (navigation_policy.hpp)  where the web view may navigate.
// Everything here runs on the main thread unless it says otherwise. Private to src/shell/gtk.
namespace gtk_shell {

inline constexpr const char* page_scheme = "quillora";
inline constexpr const char* ipc_scheme = "ipc";
inline constexpr const char* asset_scheme = "asset";
inline constexpr const char* page_origin = "quillora://localhost";

// A JSON command body is small; a byte upload (a report file) may be large but not unbounded.
inline constexpr std::size_t max_json_body = 64u * 1024 * 1024;
inline constexpr std::size_t max_raw_body = 512u * 1024 * 1024;

// The page channel's reply pool: replies up to a slice of a large series or a sample file are
// pooled, and the pool stays well within what a page of that size holds anyway.
inline constexpr std::size_t reply_pool_largest = 16u * 1024 * 1024;
inline constexpr std::size_t reply_pool_bound = 48u * 1024 * 1024;

// Any thread. Text from files may not be valid UTF-8; it is replaced rather than failing the reply.
std::string dump_json(const nlohmann::ordered_json& j);

}  // namespace gtk_shell

class GtkShell final : public Shell {
 public:
  GtkShell(AppContext context, StateRegistry& state, ShellConfig config);
  ~GtkShell() override = default;

  Result<void> run();

  // --- AppHandle ---
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> home_dir() const override;
  bool runtime_grants_cover(const std::filesystem::path& canonical) const override { return grants_.covers(canonical); }
  void reveal_in_file_manager(const std::filesystem::path& canonical, bool is_directory, RevealDone done) override;

  // --- Shell ---
  void post_to_main(std::function<void()> task) override;
  std::shared_ptr<WindowHandle> main_window_handle() override;
  bool has_main_window() const override { return window_ != nullptr; }
  Result<bool> is_main_window_visible() const override;
  Result<void> show_main_window() override;
  Result<void> focus_main_window() override;
  Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    return emit_to(event, std::nullopt, payload);
  }
  void show_blocking_dialog(const std::string& kind, const std::string& title, const std::string& text) override;
  Result<void> set_application_menu(const MenuBar& bar) override;
  void request_restart() override;
  bool restart_requested() const override { return restart_; }
  const AppContext& context() const override { return context_; }
  StateRegistry& state() override { return state_; }
  RuntimeGrants& grants() override { return grants_; }

  // Event emission to one label (or to every listener), evaluated in the page as callback calls.
  Result<void> emit_to(const std::string& event, const std::optional<std::string>& label,
                       const nlohmann::ordered_json& payload);
  EventRegistry& events() { return events_; }
  void save_grants();
  // The main window and its web view, null before they are built and once they have gone.
  GtkWidget* window_widget() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  // window and lifetime
  void load_grants();
  void build_web_context();
  void build_window();
  static void set_window_icons(GtkWindow* window);
  void load_page();
  // Start-up milestones for the start-up benchmark ("--startup-trace"); main thread.
  void trace_start_up();
  void trace_library_ready();
  // Closing waits until the page has stored the user's notes still being saved (a description
  // typed just before the close, a comment on its way), at most `close_flush_limit_ms`.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  void close_after_page_saves();
  void finish_close();
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  // page scheme
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_page(WebKitURISchemeRequest* request);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);

  // a web process that ended or stopped answering (page_recovery.cpp)
  void watch_web_process();
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer self);
  static gboolean on_probe_tick(gpointer self);
  void end_unresponsive_process();
  void show_page_notice(const std::string& text, bool offer_reload);

  AppContext context_;
  StateRegistry& state_;
  ShellConfig config_;
  NavigationPolicy navigation_;
  std::string invoke_key_;
  std::string internals_script_;
  std::vector<std::string> shell_script_hashes_;
  EventRegistry events_;
  RuntimeGrants grants_;
  std::filesystem::path grants_file_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  bool restart_ = false;
  bool closing_ = false;
  bool close_ready_ = false;
  guint close_timer_ = 0;
  GCancellable* close_cancel_ = nullptr;
  page_recovery::Policy recovery_;
  guint unresponsive_timer_ = 0;
  bool ending_unresponsive_ = false;
  // Asks the page's thread every so often whether it still answers (held shared for the answers).
  std::shared_ptr<page_probe::Probe> probe_ = std::make_shared<page_probe::Probe>();
  guint probe_timer_ = 0;
  GtkWidget* notice_bar_ = nullptr;
  GtkWidget* notice_label_ = nullptr;
  GtkWidget* notice_reload_ = nullptr;
  PluginRouter router_;
  PageTransport transport_;
};
