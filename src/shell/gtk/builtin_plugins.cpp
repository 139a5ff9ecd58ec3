/*
 * Registers the shell's built-in plugin groups with the router, each as a lambda that captures the
 * GtkShell and hands off to a local handler. The event, path, dialog, app, window and process
 * plugins answer on the calling thread. The fs and updater plugins submit their blocking work to
 * the blocking thread pool and answer from there, posting anything that touches the web view back
 * to the main thread. Dialog picks add to the shell's grants, which the fs plugin reads through an
 * FsScope built per call. The updater is made on its first call and kept in a shared slot for the
 * calls after it.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "shell/gtk/builtin_plugins.hpp"

#include "common/args.hpp"
#include "common/thread_pool.hpp"
#include "shell/core/plugin_router.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/fs_scope.hpp"
#include "shell/plugins/path_plugin.hpp"

using namespace gtk_shell;

namespace {

// The arguments of the event plugin's commands; each reads the keys it needs.
struct EventArgs {
  // Required: read_event_args fails when it is missing or not a string.
  std::string event;
  nlohmann::json target;   // listen: what the listener hears; emit_to: its label
  nlohmann::json payload;  // emit, emit_to
};

// Only "event" can fail here; "target" and "payload" default to JSON null when absent or of
// another type.
Result<EventArgs> read_event_args(const Args& args) {
  QUILLORA_TRY(event, args.require<std::string>("event", "missing required key event"));
  return EventArgs{std::move(event), args.get_if<nlohmann::json>("target").value_or(nullptr),
                   args.get_if<nlohmann::json>("payload").value_or(nullptr)};
}

// emit_to's target: a label, or an object with one.
Result<std::string> read_label(const Args& args) {
  // Example: {"target":"main"} and {"target":{"label":"main"}} both give "main".
  if (auto label = args.get_if<std::string>("target")) return *label;
  if (auto label = args.nested("target").get_if<std::string>("label")) return *label;
  return fail(args.error("target", "expected a label"));
}

// Runs after read_event_args has succeeded and reads the command-specific keys ("handler",
// "eventId", "target") from its own Args over the same call arguments.
Response event_command(GtkShell& shell, const std::string& command, const Args& args, const EventArgs& a) {
  if (command == "listen") {
    auto handler = args.require<std::uint32_t>("handler", "expected a callback id");
    if (!handler) return Response::reject(handler.error());
    // The registry's listener id is what the page must later send as "eventId" to unlisten.
    auto id = shell.events().listen(a.event, a.target, *handler);
    if (!id) return Response::reject(id.error());
    // Links the listener id to the page's callback id in the page script. The guard leaves a page
    // without the internals object untouched.
    auto script =
        "window.__RUNTIME_EVENT_PLUGIN_INTERNALS__&&window.__RUNTIME_EVENT_PLUGIN_INTERNALS__."
        "registerListener(" +
        std::to_string(*id) + "," + std::to_string(*handler) + ");";
    // Without a web view the listener stays registered and its id is still returned.
    if (WebKitWebView* view = shell.web_view()) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return Response::value(*id);
  }
  if (command == "unlisten") {
    auto event_id = args.require<std::uint32_t>("eventId", "expected an event id");
    if (!event_id) return Response::reject(event_id.error());
    shell.events().unlisten(a.event, *event_id);
    return Response::value(nullptr);
  }
  if (command == "emit" || command == "emit_to") {
    // An empty label makes this an emit to every listener; emit_to sets it from the target.
    std::optional<std::string> label;
    if (command == "emit_to") {
      auto read = read_label(args);
      if (!read) return Response::reject(read.error());
      label = std::move(*read);
    }
    auto r = shell.emit_to(a.event, label, nlohmann::ordered_json(a.payload));
    return r ? Response::value(nullptr) : Response::reject(r.error());
  }
  return Response::reject("plugin:event|" + command + " is not supported by this program");
}

// with_args parses the EventArgs first. The lambda runs inside this call, so capturing by
// reference is bounded by it.
void event_plugin(GtkShell& shell, const std::string& command, const Invocation& call, Responder respond) {
  respond(with_args(command, call.args, read_event_args,
                    [&](EventArgs a) { return event_command(shell, command, Args(command, call.args), a); }));
}

void app_plugin(const AppContext& context, const std::string& command, Responder respond) {
  if (command == "name") return respond(Response::value(context.product_name));
  if (command == "version") return respond(Response::value(context.version));
  if (command == "identifier") return respond(Response::value(context.identifier));
  // Encodes the WebKit version as major*100+minor, so 2.42 answers 242.
  if (command == "shell_version") return respond(Response::value(WEBKIT_MAJOR_VERSION * 100 + WEBKIT_MINOR_VERSION));
  if (command == "bundle_type") return respond(Response::value("deb"));
  respond(Response::reject("plugin:app|" + command + " is not supported by this program"));
}

// Update checks and downloads block on the network, so they run on a worker; download progress
// goes to the page callback the call names.
void updater_plugin(GtkShell& shell, std::shared_ptr<updater::Plugin>& updater, const std::string& command,
                    const Invocation& call, Responder respond) {
  const AppContext& context_ = shell.context();
  // The updater is built only once, on its first call, with the endpoints, key and version from
  // the context. If /proc/self/exe cannot be read, ec is set and the executable path is left
  // empty.
  if (!updater) {
    updater::Config config;
    config.endpoints = context_.updater_endpoints;
    config.pubkey = context_.updater_pubkey;
    config.current_version = context_.version;
    std::error_code ec;
    config.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    updater = std::make_shared<updater::Plugin>(std::move(config));
  }
  // The page callback for download progress; a call without one hears only the outcome.
  std::optional<std::uint32_t> callback = Args(command, call.args).get_if<std::uint32_t>("onEvent");
  // The worker gets its own copies of command, arguments, callback and responder, and holds the
  // plugin through a shared pointer so it lives as long as the task. The shell is captured by
  // reference because it outlives the router.
  ThreadPool::blocking().submit(
      [&shell, plugin = updater, command, args = call.args, callback, respond]() {
        updater::EventSink sink;
        if (callback) {
          // The sink is called on the worker. It builds the runCallback script there and posts the
          // evaluation to the main thread, because the web view may only be used from that thread.
          sink = [&shell, id = *callback](const nlohmann::json& event) {
            auto script = "window.__RUNTIME_INTERNALS__&&window.__RUNTIME_INTERNALS__.runCallback(" +
                          std::to_string(id) + "," + dump_json(nlohmann::ordered_json(event)) + ");";
            shell.post_to_main([&shell, script] {
              if (WebKitWebView* view = shell.web_view()) {
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
              }
            });
          };
        }
        // The answer is sent from the worker thread, after handle returns.
        respond(plugin->handle(command, args, sink));
      },
      respond);
}

// The bridge's numeric directory codes, as far as this platform has such folders.
std::optional<std::string> directory_for(const GtkShell& shell, int code) {
  // GLib has no path for an unconfigured special folder; that case becomes nullopt.
  auto user_dir = [](GUserDirectory d) -> std::optional<std::string> {
    const char* p = g_get_user_special_dir(d);
    return p ? std::optional<std::string>(p) : std::nullopt;
  };
  auto data = shell.app_data_dir();
  std::string id = shell.context().identifier;
  // Codes 13 and 16 join the identifier to the config and cache folders. The codes that use the
  // data directory answer nullopt when the shell has none. Any code without a case answers
  // nullopt.
  switch (code) {
    case 1:
      return user_dir(G_USER_DIRECTORY_MUSIC);
    case 2:
      return std::string(g_get_user_cache_dir());
    case 3:
      return std::string(g_get_user_config_dir());
    case 4:
    case 5:
      return std::string(g_get_user_data_dir());
    case 6:
      return user_dir(G_USER_DIRECTORY_DOCUMENTS);
    case 7:
      return user_dir(G_USER_DIRECTORY_DOWNLOAD);
    case 8:
      return user_dir(G_USER_DIRECTORY_PICTURES);
    case 9:
      return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10:
      return user_dir(G_USER_DIRECTORY_VIDEOS);
    case 12:
      return std::string(g_get_tmp_dir());
    case 13:
      return (std::filesystem::path(g_get_user_config_dir()) / id).string();
    case path_plugin::app_data_directory:
    case 15:
      if (!data) return std::nullopt;
      return data->string();
    case 16:
      return (std::filesystem::path(g_get_user_cache_dir()) / id).string();
    case 17:
      if (!data) return std::nullopt;
      return (*data / "logs").string();
    case 18:
      return user_dir(G_USER_DIRECTORY_DESKTOP);
    case 21:
      return std::string(g_get_home_dir());
    case 23:
      return user_dir(G_USER_DIRECTORY_TEMPLATES);
    default:
      return std::nullopt;
  }
}

void dialog_plugin(GtkShell& shell, const std::string& command, const Invocation& call, Responder respond) {
  GtkWidget* window = shell.window_widget();
  GtkWindow* parent = window ? GTK_WINDOW(window) : nullptr;
  // The options, under their key or as the arguments themselves.
  Args args(command, call.args);
  // Both {"options":{...}} and the bare options object are accepted.
  const nlohmann::json& options = args.contains("options") ? call.args["options"] : call.args;
  if (command == "open" || command == "save") {
    // Both dialogs block until the user answers. A cancel gives an empty paths list, which answers
    // null below.
    auto picked = command == "open" ? dialogs::open(parent, options) : dialogs::save(parent, options);
    if (!picked) return respond(Response::reject(picked.error()));
    if (picked->paths.empty()) return respond(Response::value(nullptr));
    // What the user picks becomes readable by the page: folders with everything below them.
    for (const auto& p : picked->paths) {
      std::error_code ec;
      // A save target usually does not exist yet, so canonical fails and FsScope::make_canonical
      // is tried. A path that neither can make canonical is skipped and gets no grant.
      auto canonical = std::filesystem::canonical(p, ec);
      if (ec && command == "save") canonical = FsScope::make_canonical(p).value_or(std::filesystem::path());
      if (!canonical.empty()) shell.grants().add(canonical, picked->directories);
    }
    // Saved once, after every picked path has been added.
    shell.save_grants();
    // Only "open" with "multiple": true answers an array. Save, and open without it, answer the
    // first path.
    bool multiple = Args(command, options).get_if<bool>("multiple").value_or(false) && command == "open";
    if (multiple) return respond(Response::value(picked->paths));
    return respond(Response::value(picked->paths.front()));
  }
  if (command == "message" || command == "ask" || command == "confirm") {
    bool ok = dialogs::message(parent, command, call.args);
    // "message" answers the string "Ok" or "Cancel"; "ask" and "confirm" answer a bool.
    return respond(command == "message" ? Response::value(ok ? "Ok" : "Cancel") : Response::value(ok));
  }
  respond(Response::reject("plugin:dialog|" + command + " is not supported by this program"));
}

// The read-only window queries the capability grants.
void window_plugin(GtkShell& shell, const std::string& command, Responder respond) {
  GtkWidget* window_ = shell.window_widget();
  WebKitWebView* view_ = shell.web_view();
  if (!window_) return respond(Response::reject("the main window does not exist"));
  GtkWindow* w = GTK_WINDOW(window_);
  // Inner size comes from the web view's allocation and outer size from the window, both in device
  // pixels. Example: 800x600 at scale 2 answers 1600x1200.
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
  // Before the window is realized there is no GdkWindow, so every state query below answers false.
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  // The shell has a single window, always listed as "main".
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
  // Answered true without asking GTK.
  if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
      command == "is_enabled") {
    return respond(Response::value(true));
  }
  if (command == "is_always_on_top") return respond(Response::value((state & GDK_WINDOW_STATE_ABOVE) != 0));
  respond(Response::reject("plugin:window|" + command + " is not supported by this program"));
}

}  // namespace

void add_builtin_plugins(PluginRouter& router, GtkShell& shell) {
  router.add("event", [&shell](Shell&, const std::string& command, const Invocation& call, Responder respond) {
    event_plugin(shell, command, call, std::move(respond));
  });
  router.add("fs", [&shell](Shell&, const std::string& command, const Invocation& call, Responder respond) {
    // Read on the main thread and copied into the task. A missing data directory reaches FsScope
    // as an empty path.
    auto dir = shell.app_data_dir();
    ThreadPool::blocking().submit(
        [&shell, command, call, dir = dir ? *dir : std::filesystem::path(), respond]() {
          // The scope is built on the worker for each call from the shell's current grants.
          FsScope scope(dir, shell.grants());
          respond(fs_plugin::run(command, call, scope));
        },
        respond);
  });
  router.add("path", [&shell](Shell&, const std::string& command, const Invocation& call, Responder respond) {
    respond(path_plugin::run(command, call.args, [&shell](int code) { return directory_for(shell, code); }));
  });
  router.add("dialog", [&shell](Shell&, const std::string& command, const Invocation& call, Responder respond) {
    dialog_plugin(shell, command, call, std::move(respond));
  });
  // Made on the first call: most runs never check for an update.
  auto updater = std::make_shared<std::shared_ptr<updater::Plugin>>();
  router.add("updater",
             [&shell, updater](Shell&, const std::string& command, const Invocation& call, Responder respond) {
               updater_plugin(shell, *updater, command, call, std::move(respond));
             });
  router.add("process", [&shell](Shell&, const std::string& command, const Invocation&, Responder respond) {
    if (command != "restart") return respond(Response::reject("plugin:process|" + command + " is not supported"));
    // Answers before posting the restart, so the page hears success before the restart request
    // runs on the main thread.
    respond(Response::value(nullptr));
    shell.post_to_main([&shell] { shell.request_restart(); });
  });
  router.add("app", [&shell](Shell&, const std::string& command, const Invocation&, Responder respond) {
    app_plugin(shell.context(), command, std::move(respond));
  });
  router.add("window", [&shell](Shell&, const std::string& command, const Invocation&, Responder respond) {
    window_plugin(shell, command, std::move(respond));
  });
}
