#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "common/thread_pool.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/core/csp.hpp"
#include "shell/core/events.hpp"
#include "shell/gtk/asset_protocol.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/drag_drop.hpp"
#include "shell/gtk/gtk_menu.hpp"
#include "shell/plugins/drop.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "shell/updater/updater_plugin.hpp"
#include "shell/gtk/reveal.hpp"
#include "shell/gtk/scheme_reply.hpp"
#include "shell/shell.hpp"

namespace {

constexpr const char* page_scheme = "quillora";
constexpr const char* ipc_scheme = "ipc";
constexpr const char* asset_scheme = "asset";
constexpr const char* page_origin = "quillora://localhost";

// A JSON command body is small; a byte upload (a report file) may be large but not unbounded.
constexpr std::size_t max_json_body = 64u * 1024 * 1024;
constexpr std::size_t max_raw_body = 512u * 1024 * 1024;
// Byte replies at least this large go to the page by script evaluation (see deliver_bytes).
constexpr std::size_t inline_bytes_threshold = 32u * 1024;

std::string dump_json(const nlohmann::ordered_json& j) {
  // Text from files may not be valid UTF-8; it is replaced rather than failing the reply.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

class GtkShell final : public Shell {
 public:
  GtkShell(AppContext context, StateRegistry& state, ShellConfig config)
      : context_(std::move(context)), state_(state), config_(std::move(config)), invoke_key_(csp::random_hex(16)) {}

  ~GtkShell() override = default;

  Result<void> run() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the main window");
    auto data_dir = app_data_dir();
    // Saved beside the data directory, not in it: the page may write anywhere below that folder.
    if (data_dir) grants_file_ = data_dir->parent_path() / (context_.identifier + ".grants") / "grants.json";
    load_grants();
    build_web_context();
    build_window();
    if (config_.setup) {
      auto r = config_.setup(*this);
      if (!r) {
        std::cerr << "error while running the setup step: " << r.error() << "\n";
        return fail("the setup step failed: " + r.error());
      }
    }
    load_page();
    gtk_main();
    return {};
  }

  // --- AppHandle ---
  Result<std::filesystem::path> app_data_dir() const override {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return fail("the user data directory is unknown");
    return std::filesystem::path(base) / context_.identifier;
  }
  Result<std::filesystem::path> home_dir() const override {
    const char* home = g_get_home_dir();
    if (!home || !*home) return fail("the home directory is unknown");
    return std::filesystem::path(home);
  }
  bool runtime_grants_cover(const std::filesystem::path& canonical) const override { return grants_.covers(canonical); }
  Result<void> reveal_in_file_manager(const std::filesystem::path& canonical, bool is_directory) override {
    return reveal::show_in_file_manager(canonical, is_directory);
  }

  // --- Shell ---
  void post_to_main(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  bool has_main_window() const override { return window_ != nullptr; }
  Result<bool> is_main_window_visible() const override {
    if (!window_) return fail("the main window does not exist");
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  Result<void> show_main_window() override {
    if (!window_) return fail("the main window does not exist");
    gtk_widget_show(window_);
    return {};
  }
  Result<void> focus_main_window() override {
    if (!window_) return fail("the main window does not exist");
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }

  Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    return emit_to(event, std::nullopt, payload);
  }

  void show_blocking_dialog(const std::string& kind, const std::string& title, const std::string& text) override {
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

  Result<void> set_application_menu(const MenuBar& bar) override {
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

  void request_restart() override {
    restart_ = true;
    if (window_) gtk_widget_destroy(window_);
    else gtk_main_quit();
  }
  bool restart_requested() const override { return restart_; }

  const AppContext& context() const override { return context_; }
  StateRegistry& state() override { return state_; }
  RuntimeGrants& grants() override { return grants_; }

  // Event emission to one label (or to every listener), evaluated in the page as callback calls.
  Result<void> emit_to(const std::string& event, const std::optional<std::string>& label,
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

  EventRegistry& events() { return events_; }
  void save_grants() {
    if (grants_file_.empty()) return;
    auto r = grants_.save(grants_file_);
    if (!r) std::cerr << "[startup] unable to save file-system grants: " << r.error() << "\n";
  }

 private:
  void load_grants() {
    if (grants_file_.empty()) return;
    auto r = grants_.load(grants_file_);
    if (!r) std::cerr << "[startup] " << r.error() << "\n";
  }

  void build_web_context() {
    auto data_dir = app_data_dir();
    std::string base = data_dir ? (*data_dir / "webview").string() : std::string();
    std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / context_.identifier).string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", base.empty() ? nullptr : base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    for (const char* scheme : {page_scheme, ipc_scheme, asset_scheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(web_context_, page_scheme, &GtkShell::on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, ipc_scheme, &GtkShell::on_ipc_request, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context_, asset_scheme, &GtkShell::on_asset_request, this, nullptr);

    if (config_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }
  }

  void build_window() {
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

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content, "is-controlled-by-automation", config_.automation ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);
    if (context_.window.file_drop_enabled) {
      attach_drag_drop(
          view_, [this](const std::string& event, const nlohmann::ordered_json& payload) {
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
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->window_ = nullptr;
                       shell->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }

  void load_page() {
    if (config_.dev_server) {
      webkit_web_view_load_uri(view_, context_.dev_url.c_str());
    } else {
      auto uri = std::string(page_origin) + "/" + context_.window.url;
      webkit_web_view_load_uri(view_, uri.c_str());
    }
  }

  bool is_own_page_uri(const char* uri) const {
    if (!uri) return false;
    std::string_view u(uri);
    std::string origin = std::string(page_origin) + "/";
    if (u.substr(0, origin.size()) == origin) return true;
    if (config_.dev_server) {
      std::string dev = context_.dev_url;
      return u.substr(0, dev.size()) == dev;
    }
    return false;
  }

  // --- page scheme ---
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve_page(request);
  }

  void serve_page(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string origin = std::string(page_origin) + "/";
    if (!uri || std::string_view(uri).substr(0, origin.size()) != origin) {
      scheme_reply::finish_text(request, 404, "not found");
      return;
    }
    std::string path(std::string_view(uri).substr(std::strlen(page_origin)));
    char* unescaped = g_uri_unescape_string(assets::key_for_request_path(path).c_str(), nullptr);
    std::string key = unescaped ? unescaped : "";
    g_free(unescaped);
    const auto& table = assets::web_table();
    const assets::AssetEntry* entry = key.empty() ? nullptr : assets::find(table, key);
    if (!entry) {
      scheme_reply::finish_text(request, 404, "not found: " + key);
      return;
    }
    std::map<std::string, std::string> headers{{"Cache-Control", "no-cache"},
                                               {"Access-Control-Allow-Origin", page_origin}};
    auto mime = assets::mime_type_for(key);
    if (mime.rfind("text/html", 0) == 0) {
      auto it = context_.page_hashes.find(key);
      std::vector<std::string> page_hashes = it == context_.page_hashes.end() ? std::vector<std::string>{} : it->second;
      headers["Content-Security-Policy"] =
          csp::build_policy(context_, shell_script_hashes_, page_hashes, csp::make_nonce());
    }
    if (entry->raw_size < assets::large_entry_bytes) {
      auto body = assets::decompress(table, *entry);
      if (!body) {
        scheme_reply::finish_text(request, 500, body.error());
        return;
      }
      scheme_reply::finish(request, 200, mime, headers, std::move(*body));
      return;
    }
    // Large entries (the sample files) are decompressed on a worker; the reply is finished here.
    g_object_ref(request);
    ThreadPool::blocking().submit([this, request, entry, mime, headers]() {
      auto body = assets::decompress(assets::web_table(), *entry);
      post_to_main([request, mime, headers, body = std::move(body)]() mutable {
        if (body) {
          scheme_reply::finish(request, 200, mime, headers, std::move(*body));
        } else {
          scheme_reply::finish_text(request, 500, body.error());
        }
        g_object_unref(request);
      });
    });
  }

  // --- asset protocol (report files) ---
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    auto dir = shell->app_data_dir();
    asset_protocol::serve(request, dir ? std::optional(*dir) : std::nullopt, page_origin);
  }

  // --- IPC ---
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->handle_ipc(request);
  }

  void handle_ipc(WebKitURISchemeRequest* request) {
    std::map<std::string, std::string> cors{{"Access-Control-Allow-Origin", page_origin},
                                            {"Access-Control-Allow-Methods", "POST"},
                                            {"Access-Control-Allow-Headers", "*"},
                                            {"Cache-Control", "no-store"}};
    // IPC is accepted only from the main web view while it shows the program's own page.
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    if (from != view_ || !is_own_page_uri(webkit_web_view_get_uri(view_))) {
      scheme_reply::finish_text(request, 403, "IPC is accepted only from the main window's page", cors);
      return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::strcmp(method, "OPTIONS") == 0) {
      scheme_reply::finish(request, 204, "", cors, {});
      return;
    }
    if (!method || std::strcmp(method, "POST") != 0) {
      scheme_reply::finish_text(request, 405, "IPC requests must be POST", cors);
      return;
    }
    auto headers = scheme_reply::request_headers(request);
    if (headers["x-quillora-invoke-key"] != invoke_key_) {
      scheme_reply::finish_text(request, 403, "IPC request without the page's invoke key", cors);
      return;
    }

    Invocation call;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view u(uri ? uri : "");
    constexpr std::string_view prefix = "ipc://localhost/";
    std::string raw_name(u.substr(0, prefix.size()) == prefix ? u.substr(prefix.size()) : std::string_view());
    if (auto q = raw_name.find_first_of("?#"); q != std::string::npos) raw_name.resize(q);
    char* name = g_uri_unescape_string(raw_name.c_str(), nullptr);
    call.command = name ? name : "";
    g_free(name);

    auto responder = make_responder(request, cors);
    if (call.command.empty() || !g_utf8_validate(call.command.c_str(), -1, nullptr)) {
      responder(Response::reject("invalid command name"));
      return;
    }
    bool raw = headers["content-type"].rfind("application/octet-stream", 0) == 0;
    std::vector<std::uint8_t> body;
    if (!scheme_reply::read_body(request, raw ? max_raw_body : max_json_body, body)) {
      responder(Response::reject("the request body is too large or could not be read"));
      return;
    }
    if (raw) {
      call.args = nlohmann::json::object();
      call.body = std::move(body);
    } else {
      auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
      if (body.empty()) parsed = nlohmann::json::object();
      if (parsed.is_discarded()) {
        responder(Response::reject("the request body is not valid JSON"));
        return;
      }
      call.args = std::move(parsed);
    }
    call.headers = std::move(headers);
    route(call, std::move(responder));
  }

  Responder make_responder(WebKitURISchemeRequest* request, std::map<std::string, std::string> cors) {
    g_object_ref(request);
    struct Pending {
      WebKitURISchemeRequest* request;
      std::atomic<bool> answered{false};
      ~Pending() { g_object_unref(request); }
    };
    auto pending = std::make_shared<Pending>();
    pending->request = request;
    return [this, pending, cors = std::move(cors)](Response r) {
      if (pending->answered.exchange(true)) return;
      post_to_main([self = this, pending, cors, r = std::move(r)]() mutable {
        int status = r.ok ? 200 : 400;
        switch (r.kind) {
          case Response::Kind::Bytes:
            if (r.bytes.size() >= inline_bytes_threshold && self->view_) {
              self->deliver_bytes(pending->request, status, cors, r.bytes);
            } else {
              scheme_reply::finish(pending->request, status, "application/octet-stream", cors, std::move(r.bytes));
            }
            break;
          case Response::Kind::JsonText:
            scheme_reply::finish(pending->request, status, "application/json", cors, to_bytes(r.text));
            break;
          case Response::Kind::Json:
            scheme_reply::finish(pending->request, status, "application/json", cors, to_bytes(dump_json(r.json)));
            break;
        }
      });
    };
  }

  // WebKit moves a custom-scheme body to the page in small chunks, one main-loop turn each, which
  // makes large byte replies slow (a 512 KiB frame took ~60 ms). Large replies therefore travel as
  // one base64 text handed to the page's bridge by script evaluation, and the scheme reply only
  // names it. The text holds nothing but the base64 alphabet, so it cannot change the script.
  void deliver_bytes(WebKitURISchemeRequest* request, int status, std::map<std::string, std::string> headers,
                     const std::vector<std::uint8_t>& bytes) {
    auto id = csp::random_hex(12);
    std::string script = "window.__RUNTIME_INTERNALS__&&window.__RUNTIME_INTERNALS__.deliverBytes(\"" + id + "\",\"";
    script.reserve(script.size() + (bytes.size() + 2) / 3 * 4 + 8);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
      script += alphabet[(v >> 18) & 63];
      script += alphabet[(v >> 12) & 63];
      script += alphabet[(v >> 6) & 63];
      script += alphabet[v & 63];
    }
    if (i < bytes.size()) {
      std::uint32_t v = std::uint32_t{bytes[i]} << 16;
      if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
      script += alphabet[(v >> 18) & 63];
      script += alphabet[(v >> 12) & 63];
      script += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
      script += '=';
    }
    script += "\");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    headers["X-Quillora-Bytes"] = id;
    headers["Access-Control-Expose-Headers"] = "X-Quillora-Bytes";
    scheme_reply::finish(request, status, "application/x-quillora-bytes", headers, {});
  }

  void route(const Invocation& call, Responder respond) {
    constexpr std::string_view plugin_prefix = "plugin:";
    if (call.command.rfind(plugin_prefix, 0) != 0) {
      if (!config_.dispatcher || !config_.dispatcher(*this, call, respond)) {
        respond(Response::reject("command " + call.command + " not found"));
      }
      return;
    }
    if (!capability_allows(context_, context_.window.label, call.command)) {
      respond(Response::reject(call.command + " not allowed. Permissions associated with this command: " +
                               context_.capability + " does not grant it"));
      return;
    }
    auto bar = call.command.find('|');
    std::string group = call.command.substr(plugin_prefix.size(), bar - plugin_prefix.size());
    std::string command = bar == std::string::npos ? std::string() : call.command.substr(bar + 1);
    for (auto& [name, handler] : config_.plugins) {
      if (name == group) {
        handler(*this, command, call, std::move(respond));
        return;
      }
    }
    if (group == "event") return event_plugin(command, call, std::move(respond));
    if (group == "fs") {
      auto dir = app_data_dir();
      ThreadPool::blocking().submit([this, command, call, dir = dir ? *dir : std::filesystem::path(), respond]() {
        FsScope scope(dir, grants_);
        respond(fs_plugin::run(command, call, scope));
      });
      return;
    }
    if (group == "path") {
      return respond(path_plugin::run(command, call.args, [this](int code) { return directory_for(code); }));
    }
    if (group == "dialog") return dialog_plugin(command, call, std::move(respond));
    if (group == "updater") return updater_plugin(command, call, std::move(respond));
    if (group == "process") {
      if (command != "restart") return respond(Response::reject("plugin:process|" + command + " is not supported"));
      respond(Response::value(nullptr));
      post_to_main([this] { request_restart(); });
      return;
    }
    if (group == "app") return app_plugin(command, std::move(respond));
    if (group == "window") return window_plugin(command, std::move(respond));
    respond(Response::reject(call.command + " is not supported by this program"));
  }

  void event_plugin(const std::string& command, const Invocation& call, Responder respond) {
    const auto& a = call.args;
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
      respond(Response::reject("invalid args `event` for command `" + command + "`: missing required key event"));
      return;
    }
    std::string event = a["event"].get<std::string>();
    if (command == "listen") {
      if (!a.contains("handler") || !a["handler"].is_number_unsigned()) {
        respond(Response::reject("invalid args `handler` for command `listen`: expected a callback id"));
        return;
      }
      auto handler = a["handler"].get<std::uint32_t>();
      auto id = events_.listen(event, a.value("target", nlohmann::json()), handler);
      if (!id) return respond(Response::reject(id.error()));
      auto script = "window.__RUNTIME_EVENT_PLUGIN_INTERNALS__&&window.__RUNTIME_EVENT_PLUGIN_INTERNALS__."
                    "registerListener(" + std::to_string(*id) + "," + std::to_string(handler) + ");";
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      respond(Response::value(*id));
    } else if (command == "unlisten") {
      if (!a.contains("eventId") || !a["eventId"].is_number_unsigned()) {
        respond(Response::reject("invalid args `eventId` for command `unlisten`: expected an event id"));
        return;
      }
      events_.unlisten(event, a["eventId"].get<std::uint32_t>());
      respond(Response::value(nullptr));
    } else if (command == "emit" || command == "emit_to") {
      std::optional<std::string> label;
      if (command == "emit_to") {
        const auto& target = a.value("target", nlohmann::json());
        if (target.is_string()) label = target.get<std::string>();
        else if (target.is_object() && target.contains("label") && target["label"].is_string())
          label = target["label"].get<std::string>();
        else return respond(Response::reject("invalid args `target` for command `emit_to`: expected a label"));
      }
      auto r = emit_to(event, label, nlohmann::ordered_json(a.value("payload", nlohmann::json())));
      respond(r ? Response::value(nullptr) : Response::reject(r.error()));
    } else {
      respond(Response::reject("plugin:event|" + command + " is not supported by this program"));
    }
  }

  void app_plugin(const std::string& command, Responder respond) {
    if (command == "name") return respond(Response::value(context_.product_name));
    if (command == "version") return respond(Response::value(context_.version));
    if (command == "identifier") return respond(Response::value(context_.identifier));
    if (command == "shell_version") return respond(Response::value(WEBKIT_MAJOR_VERSION * 100 + WEBKIT_MINOR_VERSION));
    if (command == "bundle_type") return respond(Response::value("deb"));
    respond(Response::reject("plugin:app|" + command + " is not supported by this program"));
  }

  // Update checks and downloads block on the network, so they run on a worker; download progress
  // goes to the page callback the call names.
  void updater_plugin(const std::string& command, const Invocation& call, Responder respond) {
    if (!updater_) {
      updater::Config config;
      config.endpoints = context_.updater_endpoints;
      config.pubkey = context_.updater_pubkey;
      config.current_version = context_.version;
      std::error_code ec;
      config.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
      updater_ = std::make_shared<updater::Plugin>(std::move(config));
    }
    std::optional<std::uint32_t> callback;
    if (call.args.is_object() && call.args.contains("onEvent") && call.args["onEvent"].is_number_unsigned()) {
      callback = call.args["onEvent"].get<std::uint32_t>();
    }
    ThreadPool::blocking().submit([this, plugin = updater_, command, args = call.args, callback, respond]() {
      updater::EventSink sink;
      if (callback) {
        sink = [this, id = *callback](const nlohmann::json& event) {
          auto script = "window.__RUNTIME_INTERNALS__&&window.__RUNTIME_INTERNALS__.runCallback(" +
                        std::to_string(id) + "," + dump_json(nlohmann::ordered_json(event)) + ");";
          post_to_main([this, script] {
            if (view_) {
              webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
            }
          });
        };
      }
      respond(plugin->handle(command, args, sink));
    });
  }

  // The bridge's numeric directory codes, as far as this platform has such folders.
  std::optional<std::string> directory_for(int code) const {
    auto user_dir = [](GUserDirectory d) -> std::optional<std::string> {
      const char* p = g_get_user_special_dir(d);
      return p ? std::optional<std::string>(p) : std::nullopt;
    };
    auto data = app_data_dir();
    std::string id = context_.identifier;
    switch (code) {
      case 1: return user_dir(G_USER_DIRECTORY_MUSIC);
      case 2: return std::string(g_get_user_cache_dir());
      case 3: return std::string(g_get_user_config_dir());
      case 4:
      case 5: return std::string(g_get_user_data_dir());
      case 6: return user_dir(G_USER_DIRECTORY_DOCUMENTS);
      case 7: return user_dir(G_USER_DIRECTORY_DOWNLOAD);
      case 8: return user_dir(G_USER_DIRECTORY_PICTURES);
      case 9: return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
      case 10: return user_dir(G_USER_DIRECTORY_VIDEOS);
      case 12: return std::string(g_get_tmp_dir());
      case 13: return (std::filesystem::path(g_get_user_config_dir()) / id).string();
      case path_plugin::app_data_directory:
      case 15:
        if (!data) return std::nullopt;
        return data->string();
      case 16: return (std::filesystem::path(g_get_user_cache_dir()) / id).string();
      case 17:
        if (!data) return std::nullopt;
        return (*data / "logs").string();
      case 18: return user_dir(G_USER_DIRECTORY_DESKTOP);
      case 21: return std::string(g_get_home_dir());
      case 23: return user_dir(G_USER_DIRECTORY_TEMPLATES);
      default: return std::nullopt;
    }
  }

  void dialog_plugin(const std::string& command, const Invocation& call, Responder respond) {
    GtkWindow* parent = window_ ? GTK_WINDOW(window_) : nullptr;
    const auto& options = call.args.is_object() && call.args.contains("options") ? call.args["options"] : call.args;
    if (command == "open" || command == "save") {
      auto picked = command == "open" ? dialogs::open(parent, options) : dialogs::save(parent, options);
      if (!picked) return respond(Response::reject(picked.error()));
      if (picked->paths.empty()) return respond(Response::value(nullptr));
      // What the user picks becomes readable by the page: folders with everything below them.
      for (const auto& p : picked->paths) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(p, ec);
        if (ec && command == "save") canonical = FsScope::make_canonical(p).value_or(std::filesystem::path());
        if (!canonical.empty()) grants_.add(canonical, picked->directories);
      }
      save_grants();
      bool multiple = options.is_object() && options.value("multiple", false) && command == "open";
      if (multiple) return respond(Response::value(picked->paths));
      return respond(Response::value(picked->paths.front()));
    }
    if (command == "message" || command == "ask" || command == "confirm") {
      bool ok = dialogs::message(parent, command, call.args);
      return respond(command == "message" ? Response::value(ok ? "Ok" : "Cancel") : Response::value(ok));
    }
    respond(Response::reject("plugin:dialog|" + command + " is not supported by this program"));
  }

  // The read-only window queries the capability grants.
  void window_plugin(const std::string& command, Responder respond) {
    if (!window_) return respond(Response::reject("the main window does not exist"));
    GtkWindow* w = GTK_WINDOW(window_);
    auto size = [&](bool inner) {
      int width = 0, height = 0;
      if (inner) {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        width = a.width;
        height = a.height;
      } else {
        gtk_window_get_size(w, &width, &height);
      }
      int scale = gtk_widget_get_scale_factor(window_);
      return nlohmann::ordered_json{{"width", width * scale}, {"height", height * scale}};
    };
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    if (command == "get_all_windows") return respond(Response::value(nlohmann::ordered_json::array({"main"})));
    if (command == "is_visible") return respond(Response::value(static_cast<bool>(gtk_widget_get_visible(window_))));
    if (command == "is_focused") return respond(Response::value(static_cast<bool>(gtk_window_is_active(w))));
    if (command == "title") return respond(Response::value(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    if (command == "scale_factor") return respond(Response::value(gtk_widget_get_scale_factor(window_)));
    if (command == "inner_size") return respond(Response::value(size(true)));
    if (command == "outer_size") return respond(Response::value(size(false)));
    if (command == "is_resizable") return respond(Response::value(static_cast<bool>(gtk_window_get_resizable(w))));
    if (command == "is_decorated") return respond(Response::value(static_cast<bool>(gtk_window_get_decorated(w))));
    if (command == "is_maximized") return respond(Response::value((state & GDK_WINDOW_STATE_MAXIMIZED) != 0));
    if (command == "is_minimized") return respond(Response::value((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
    if (command == "is_fullscreen") return respond(Response::value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
        command == "is_enabled") {
      return respond(Response::value(true));
    }
    if (command == "is_always_on_top") return respond(Response::value((state & GDK_WINDOW_STATE_ABOVE) != 0));
    respond(Response::reject("plugin:window|" + command + " is not supported by this program"));
  }

  // --- web view signals ---
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (event == WEBKIT_LOAD_STARTED) shell->events_.clear();
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (shell->config_.page_load) shell->config_.page_load(*shell, event == WEBKIT_LOAD_FINISHED, "main");
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      // The main frame never leaves the program's own page (a dropped file must not replace it).
      if (!webkit_navigation_action_is_redirect(action) && !shell->is_own_page_uri(uri) &&
          std::string_view(uri ? uri : "") != "about:blank") {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return FALSE;
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<GtkShell*>(self)->view_;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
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

  AppContext context_;
  StateRegistry& state_;
  ShellConfig config_;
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
  std::shared_ptr<updater::Plugin> updater_;
};

}  // namespace

std::unique_ptr<Shell> create_gtk_shell(AppContext context, StateRegistry& state, ShellConfig config) {
  return std::make_unique<GtkShell>(std::move(context), state, std::move(config));
}

Result<void> run_shell(Shell& shell) { return static_cast<GtkShell&>(shell).run(); }

void show_startup_message(const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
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
