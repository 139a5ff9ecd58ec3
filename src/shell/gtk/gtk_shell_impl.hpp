#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/startup_trace.hpp"
#include "shell/channel/frame_socket.hpp"
#include "shell/channel/page_request.hpp"
#include "shell/channel/reply_pool.hpp"
#include "shell/core/events.hpp"
#include "shell/core/page_probe.hpp"
#include "shell/core/page_recovery.hpp"
#include "shell/gtk/navigation_policy.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater_plugin.hpp"

// The GTK/WebKit shell behind the Shell interface. Its members are defined by concern:
//   gtk_shell.cpp    window, web view and lifetime, events to the page
//   page_scheme.cpp  the page's own scheme (embedded assets) and the report-file scheme
//   ipc_channel.cpp  the page's calls arriving on the IPC scheme and their replies
//   page_channel.cpp the page's calls arriving as messages of the web-process extension
//   commands.cpp     routing of a call to the own commands, the capability check, built-in plugins
//   page_recovery.cpp a web process that ended or stopped answering: the page loaded again
//   navigation_policy.cpp  where the web view may navigate (its own class)
// Private to src/shell/gtk.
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

// A reply of the page channel made ready to send, and where it goes (called on the main thread).
struct ReplyBody;
using ReplySink = std::function<void(bool ok, const std::shared_ptr<ReplyBody>& body)>;
// The same from any thread, where the road allows it; false if it could not send (the sink then does).
using DirectReply = std::function<bool(bool ok, const std::shared_ptr<ReplyBody>& body)>;

// Text from files may not be valid UTF-8; it is replaced rather than failing the reply.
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
  // The page's calls are traced with the start-up until its library table is ready.
  bool tracing_calls_ = common::startup_trace_enabled();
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

  // IPC scheme
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  void handle_ipc(WebKitURISchemeRequest* request);
  Responder make_responder(WebKitURISchemeRequest* request, std::map<std::string, std::string> cors);
  void deliver_bytes(WebKitURISchemeRequest* request, int status, std::map<std::string, std::string> headers,
                     const std::vector<std::uint8_t>& bytes);

  // Where a call on any road came from: the main view (the only one whose messages arrive on the
  // channel roads) and the page it shows. WebKit does not say which frame made a scheme request or
  // sent a message; the extension binds its bridge in the main frame alone and asks there.
  channel::CallOrigin call_origin(WebKitWebView* from) const;

  // the page channel (the web-process extension)
  void configure_page_channel();
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
  void handle_channel_call(WebKitUserMessage* message);
  void accept_channel_socket(WebKitUserMessage* message);
  void handle_socket_frame(const std::weak_ptr<channel::FrameSocket>& socket, const channel::FrameHeader& h,
                           const channel::FrameParts& parts, int fd);
  void handle_call(channel::PageCall call, gtk_shell::ReplySink sink, gtk_shell::DirectReply direct = nullptr);
  Responder make_channel_responder(gtk_shell::ReplySink sink, gtk_shell::DirectReply direct = nullptr);
  void serve_channel_asset(const Invocation& call, gtk_shell::ReplySink sink);
  // What the gone web process held it will never release.
  void forget_page_channel();

  // a web process that ended or stopped answering (page_recovery.cpp)
  void watch_web_process();
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer self);
  static gboolean on_probe_tick(gpointer self);
  void end_unresponsive_process();
  void show_page_notice(const std::string& text, bool offer_reload);

  // commands
  void route(const Invocation& call, Responder respond);
  void event_plugin(const std::string& command, const Invocation& call, Responder respond);
  void app_plugin(const std::string& command, Responder respond);
  void updater_plugin(const std::string& command, const Invocation& call, Responder respond);
  std::optional<std::string> directory_for(int code) const;
  void dialog_plugin(const std::string& command, const Invocation& call, Responder respond);
  void window_plugin(const std::string& command, Responder respond);

  AppContext context_;
  StateRegistry& state_;
  ShellConfig config_;
  NavigationPolicy navigation_;
  std::string invoke_key_;
  channel::Gate gate_;  // what every road admits (the run's key, the own page, the limits, the commands)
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
  std::shared_ptr<updater::Plugin> updater_;
  page_recovery::Policy recovery_;
  guint unresponsive_timer_ = 0;
  bool ending_unresponsive_ = false;
  // Asks the page's thread every so often whether it still answers (held shared for the answers).
  std::shared_ptr<page_probe::Probe> probe_ = std::make_shared<page_probe::Probe>();
  guint probe_timer_ = 0;
  GtkWidget* notice_bar_ = nullptr;
  GtkWidget* notice_label_ = nullptr;
  GtkWidget* notice_reload_ = nullptr;
  // Shared memory for the page channel's large replies (shared with the workers that fill it).
  std::shared_ptr<channel::ReplyPool> reply_pool_ =
      std::make_shared<channel::ReplyPool>(gtk_shell::reply_pool_largest, gtk_shell::reply_pool_bound);
  // The main view's page's direct socket, once its extension has handed one over.
  std::shared_ptr<channel::FrameSocket> page_socket_;
};
