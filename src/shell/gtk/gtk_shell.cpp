#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "common/startup_trace.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/core/csp.hpp"
#include "shell/gtk/builtin_plugins.hpp"
#include "shell/gtk/drag_drop.hpp"
#include "shell/gtk/gtk_menu.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/pdf_viewer.hpp"
#include "shell/gtk/reveal.hpp"
#include "shell/gtk/script_dialogs.hpp"
#include "shell/plugins/drop.hpp"

using namespace gtk_shell;

namespace gtk_shell {

std::string dump_json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace gtk_shell

namespace {

// What every road admits: the run's key, the own page, the limits, the commands.
channel::Gate page_gate(const std::string& key, const NavigationPolicy& navigation,
                        std::function<bool(std::string_view)> knows_command) {
  channel::Gate gate;
  gate.key = key;
  gate.own_pages = navigation.own_page_prefixes();
  gate.limits = {max_json_body, max_raw_body};
  // Plugin commands are the router's to refuse (with the plugin's own texts); the page's files are
  // served on the channel roads.
  gate.known = [knows = std::move(knows_command)](std::string_view name) {
    return !knows || name.rfind("plugin:", 0) == 0 || name == channel::asset_command || knows(name);
  };
  return gate;
}

}  // namespace

GtkShell::GtkShell(AppContext context, StateRegistry& state, ShellConfig config)
    : context_(std::move(context)),
      state_(state),
      config_(std::move(config)),
      navigation_(page_origin, config_.dev_server ? std::optional<std::string>(context_.dev_url) : std::nullopt),
      invoke_key_(csp::random_hex(16)),
      router_(*this, config_.dispatcher),
      transport_(*this, router_, page_gate(invoke_key_, navigation_, config_.knows_command)) {
  for (auto& [group, handler] : config_.plugins) router_.add(group, std::move(handler));
  add_builtin_plugins(router_, *this);
}

Result<void> GtkShell::run() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the main window");
  common::startup_trace("gtk-ready");
  auto data_dir = app_data_dir();
  // Saved beside the data directory, not in it: the page may write anywhere below that folder.
  if (data_dir) grants_file_ = data_dir->parent_path() / (context_.identifier + ".grants") / "grants.json";
  load_grants();
  build_web_context();
  common::startup_trace("web-context-built");
  build_window();
  common::startup_trace("window-built");
  if (config_.setup) {
    auto r = config_.setup(*this);
    if (!r) {
      std::cerr << "error while running the setup step: " << r.error() << "\n";
      return fail("the setup step failed: " + r.error());
    }
  }
  common::startup_trace("setup-done");
  load_page();
  trace_start_up();
  gtk_main();
  return {};
}

Result<std::filesystem::path> GtkShell::app_data_dir() const {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return fail("the user data directory is unknown");
  return std::filesystem::path(base) / context_.identifier;
}

Result<std::filesystem::path> GtkShell::home_dir() const {
  const char* home = g_get_home_dir();
  if (!home || !*home) return fail("the home directory is unknown");
  return std::filesystem::path(home);
}

void GtkShell::reveal_in_file_manager(const std::filesystem::path& canonical, bool is_directory, RevealDone done) {
  reveal::show_in_file_manager(canonical, is_directory, std::move(done));
}

namespace {

// Queues `task` on the main loop; it runs at the loop's next turn and is destroyed there. A loop
// that has ended never runs it again, and it stays queued: what it holds is left untouched.
void queue_on_main_loop(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The main window's handle for threads that must not hold the shell: a weak reference to the
// window, read only on the main thread.
class GtkWindowHandle final : public WindowHandle, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  explicit GtkWindowHandle(GtkWidget* window) { g_weak_ref_init(&window_, window); }
  ~GtkWindowHandle() override { g_weak_ref_clear(&window_); }
  GtkWindowHandle(const GtkWindowHandle&) = delete;
  GtkWindowHandle& operator=(const GtkWindowHandle&) = delete;

  void show_if_hidden() override {
    queue_on_main_loop([self = shared_from_this()] {
      auto* window = static_cast<GtkWidget*>(g_weak_ref_get(&self->window_));
      if (!window) return;
      if (!gtk_widget_in_destruction(window) && !gtk_widget_get_visible(window)) gtk_widget_show(window);
      g_object_unref(window);
    });
  }

 private:
  GWeakRef window_;
};

}  // namespace

void GtkShell::post_to_main(std::function<void()> task) {
  // On the main thread while the loop runs, at once. Never on the caller's thread otherwise: GLib
  // would run it there, on a worker, whenever no loop holds the main context (before the loop
  // starts, after it has ended).
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  queue_on_main_loop(std::move(task));
}

std::shared_ptr<WindowHandle> GtkShell::main_window_handle() {
  if (!window_) return nullptr;
  return std::make_shared<GtkWindowHandle>(window_);
}

Result<bool> GtkShell::is_main_window_visible() const {
  if (!window_) return fail("the main window does not exist");
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<void> GtkShell::show_main_window() {
  if (!window_) return fail("the main window does not exist");
  gtk_widget_show(window_);
  return {};
}

Result<void> GtkShell::focus_main_window() {
  if (!window_) return fail("the main window does not exist");
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

void GtkShell::show_blocking_dialog(const std::string& kind, const std::string& title, const std::string& text) {
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr,
                                             GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

Result<void> GtkShell::set_application_menu(const MenuBar& bar) {
  if (!window_) return fail("the main window does not exist");
  if (menubar_) gtk_widget_destroy(menubar_);
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  menubar_ = build_gtk_menu_bar(bar, GTK_WINDOW(window_), view_, accel_, [this](const std::string& id) {
    if (config_.menu_event) config_.menu_event(*this, id);
  });
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menubar_);
  return {};
}

void GtkShell::request_restart() {
  restart_ = true;
  close_after_page_saves();
}

namespace {

// A save that first waits out a busy database (5 s) still completes; a page that never answers
// does not keep the program from closing.
constexpr guint close_flush_limit_ms = 8000;
constexpr double web_process_memory_check_interval_s = 3600;

constexpr const char* close_flush_script = R"(const app = window.KorvaleApp;
const flush = app && app.library && app.library.flushPendingSaves;
if (typeof flush === 'function') await flush();
return true;)";

}  // namespace

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->close_ready_) return FALSE;
  shell->close_after_page_saves();
  return TRUE;
}

void GtkShell::close_after_page_saves() {
  if (closing_) return;
  closing_ = true;
  if (!window_ || !view_) return finish_close();
  close_cancel_ = g_cancellable_new();
  close_timer_ = g_timeout_add(
      close_flush_limit_ms,
      +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->close_timer_ = 0;
        std::cerr << "[shell] the page did not finish saving within " << close_flush_limit_ms
                  << " ms; closing anyway\n";
        shell->finish_close();
        return G_SOURCE_REMOVE;
      },
      this);
  webkit_web_view_call_async_javascript_function(
      view_, close_flush_script, -1, nullptr, nullptr, nullptr, close_cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) {
          if (!cancelled)
            std::cerr << "[shell] the page could not finish saving before closing: " << error->message << "\n";
          g_error_free(error);
        }
        if (!cancelled) static_cast<GtkShell*>(self)->finish_close();
      },
      this);
}

void GtkShell::finish_close() {
  if (close_ready_) return;
  close_ready_ = true;
  if (close_timer_) g_source_remove(close_timer_);
  close_timer_ = 0;
  if (close_cancel_) {
    g_cancellable_cancel(close_cancel_);
    g_clear_object(&close_cancel_);
  }
  if (window_)
    gtk_widget_destroy(window_);
  else
    gtk_main_quit();
}

// Event emission to one label (or to every listener), evaluated in the page as callback calls.
Result<void> GtkShell::emit_to(const std::string& event, const std::optional<std::string>& label,
                               const nlohmann::ordered_json& payload) {
  if (!view_) return fail("the web view does not exist");
  if (!EventRegistry::valid_event_name(event)) return fail("invalid event name: " + event);
  for (const auto& l : events_.matching(event, label)) {
    nlohmann::ordered_json message{{"event", event}, {"id", l.id}, {"payload", payload}};
    auto script = "window.__RUNTIME_INTERNALS__&&window.__RUNTIME_INTERNALS__.runCallback(" +
                  std::to_string(l.handler) + "," + dump_json(message) + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return {};
}

void GtkShell::save_grants() {
  if (grants_file_.empty()) return;
  auto r = grants_.save(grants_file_);
  if (!r) std::cerr << "[startup] unable to save file-system grants: " << r.error() << "\n";
}

void GtkShell::load_grants() {
  if (grants_file_.empty()) return;
  auto r = grants_.load(grants_file_);
  if (!r) std::cerr << "[startup] " << r.error() << "\n";
}

void GtkShell::build_web_context() {
  auto data_dir = app_data_dir();
  std::string base = data_dir ? (*data_dir / "webview").string() : std::string();
  std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / context_.identifier).string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", base.empty() ? nullptr : base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // The web process measures its own memory every so often, on its main thread, by reading every
  // line of its memory map: with a large library in the page that read alone held the page for
  // 60-140 ms, every 30 s by default, in the middle of whatever the page was doing (a scroll, a
  // scan). It is done once an hour instead; the page's own caches are bounded by the page.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, web_process_memory_check_interval_s);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                 "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {page_scheme, ipc_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  std::vector<std::string> extension_pages{std::string(page_origin) + "/"};
  if (config_.dev_server) extension_pages.push_back(context_.dev_url);
  transport_.attach_context(web_context_, extension_pages);
  webkit_web_context_register_uri_scheme(web_context_, page_scheme, &GtkShell::on_page_request, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, asset_scheme, &GtkShell::on_asset_request, this, nullptr);

  if (config_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }
}

void GtkShell::build_window() {
  auto script = assets::find(assets::builtin_table(), "/internals.js");
  if (script) {
    auto raw = assets::decompress(assets::builtin_table(), *script);
    if (raw) internals_script_.assign(raw->begin(), raw->end());
  }
  auto pos = internals_script_.find("__QUILLORA_INVOKE_KEY__");
  if (pos != std::string::npos) internals_script_.replace(pos, std::strlen("__QUILLORA_INVOKE_KEY__"), invoke_key_);
  shell_script_hashes_ = {csp::script_hash_source(internals_script_)};

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script =
      webkit_user_script_new(internals_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                                   "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  pdf_viewer::turn_off_builtin(settings);
  // The page is drawn on its own thread, not composited. Compositing cost the idle window about
  // 95 MiB more (the compositor's buffers, the rasteriser's caches, more of the software GL) and
  // stepping through a series twice the web process's processor time per slice, while the viewer
  // steps well past its rates either way; and this is how every end-to-end test sees the page.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
  navigation_.attach(view_);
  transport_.attach_view(view_);
  watch_web_process();
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);
  if (context_.window.file_drop_enabled) {
    attach_drag_drop(
        view_,
        [this](const std::string& event, const nlohmann::ordered_json& payload) {
          (void)emit_to(event, context_.window.label, payload);
        },
        [this](const std::vector<std::string>& paths) {
          auto granted = drop::grant_dropped(paths, grants_);
          save_grants();
          return granted;
        });
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
  set_window_icons(GTK_WINDOW(window_));
  gtk_window_set_default_size(GTK_WINDOW(window_), context_.window.width, context_.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), context_.window.resizable);
  GdkGeometry hints{};
  hints.min_width = context_.window.min_width;
  hints.min_height = context_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show_all(box_);
  script_dialogs::attach(view_, GTK_WINDOW(window_), context_.product_name);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     shell->transport_.attach_view(nullptr);
                     if (shell->close_timer_) g_source_remove(shell->close_timer_);
                     shell->close_timer_ = 0;
                     if (shell->unresponsive_timer_) g_source_remove(shell->unresponsive_timer_);
                     shell->unresponsive_timer_ = 0;
                     if (shell->probe_timer_) g_source_remove(shell->probe_timer_);
                     shell->probe_timer_ = 0;
                     gtk_main_quit();
                   }),
                   this);
}

// The bundle icons of the application context, carried in the built-in table; the 32 x 32 image
// comes first, as the window's default icon, the larger ones follow for docks and switchers.
void GtkShell::set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const char* key : {"/icons/32x32.png", "/icons/128x128.png", "/icons/128x128@2x.png"}) {
    auto entry = assets::find(assets::builtin_table(), key);
    if (!entry) continue;
    auto bytes = assets::decompress(assets::builtin_table(), *entry);
    if (!bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    if (gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

void GtkShell::load_page() {
  if (config_.dev_server) {
    webkit_web_view_load_uri(view_, context_.dev_url.c_str());
  } else {
    auto uri = std::string(page_origin) + "/" + context_.window.url;
    webkit_web_view_load_uri(view_, uri.c_str());
  }
}

// With the start-up trace on, the window's first appearance on screen and the page's library
// table ready (its start-up mark) are traced too; the page learns nothing of it.
void GtkShell::trace_start_up() {
  if (!common::startup_trace_enabled() || !window_) return;
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     static bool traced = false;
                     if (!traced) common::startup_trace("window-shown");
                     traced = true;
                     return FALSE;
                   }),
                   nullptr);
}

void GtkShell::trace_library_ready() {
  static constexpr const char* wait_for_mark = R"(await new Promise((resolve) => {
  const seen = () => performance.getEntriesByName('quillora:library-ready').length > 0;
  if (seen()) return resolve();
  new PerformanceObserver((list, observer) => {
    if (seen()) { observer.disconnect(); resolve(); }
  }).observe({ type: 'mark', buffered: true });
});
return true;)";
  webkit_web_view_call_async_javascript_function(
      view_, wait_for_mark, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        common::startup_trace(value ? "library-ready" : "library-ready-unknown");
        static_cast<GtkShell*>(self)->transport_.stop_tracing_calls();
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
      },
      this);
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) common::startup_trace("page-committed");
  if (event == WEBKIT_LOAD_FINISHED) {
    common::startup_trace("page-loaded");
    static bool traced = false;
    if (!traced && common::startup_trace_enabled()) {
      traced = true;
      shell->trace_library_ready();
    }
  }
  if (event == WEBKIT_LOAD_STARTED) shell->events_.clear();
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (shell->config_.page_load) shell->config_.page_load(*shell, event == WEBKIT_LOAD_FINISHED, "main");
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return FALSE;
}

WebKitWebView* GtkShell::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context_.product_name.c_str());
  webkit_application_info_set_version(info, static_cast<guint64>(shell->context_.semver.major),
                                      static_cast<guint64>(shell->context_.semver.minor),
                                      static_cast<guint64>(shell->context_.semver.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_create_web_view), self);
}

std::unique_ptr<Shell> create_gtk_shell(AppContext context, StateRegistry& state, ShellConfig config) {
  return std::make_unique<GtkShell>(std::move(context), state, std::move(config));
}

Result<void> run_shell(Shell& shell) { return static_cast<GtkShell&>(shell).run(); }

void show_startup_message(const std::string& message) {
  // Without a display the message still reaches the user who started the program.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "[startup] " << message << " (no display to show it on)\n";
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "quillora");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

std::string platform_temp_dir() {
  const char* runtime = g_get_user_runtime_dir();
  // GLib falls back to the cache directory when the session has no runtime directory; only a real
  // runtime directory (set by the session) is per-user and private.
  if (runtime && g_getenv("XDG_RUNTIME_DIR") != nullptr) return runtime;
  return g_get_tmp_dir();
}
