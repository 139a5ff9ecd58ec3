#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/debug_settings.hpp"
#include "common/os_error.hpp"
#include "common/quit_signal.hpp"
#include "common/startup_trace.hpp"
#include "common/thread_pool.hpp"
#include "decode/decode_lane.hpp"
#include "decode/decode_store.hpp"
#include "decode/helper_main.hpp"
#include "main/build_config.hpp"
#include "main/command_table.hpp"
#include "main/menu.hpp"
#include "main/pending_db_warning.hpp"
#include "main/setup.hpp"
#include "main/single_instance.hpp"
#include "path_util/allowed_paths.hpp"
#include "persistence/loaded_databases.hpp"
#include "persistence/migrations.hpp"
#include "scan/copy_cancel.hpp"
#include "scan/import_listing.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/gtk/secret_store.hpp"
#include "shell/shell.hpp"
#include "shell/sql/sql_plugin.hpp"

namespace {

// How long a quit waits in all for backend work that is already running (a decode, a listing, a
// file read) once what can stop early has been told to.
constexpr std::chrono::seconds quit_wait{5};

[[noreturn]] void fatal_stop(const std::string& message) {
  std::cerr << message << "\n";
  std::cerr.flush();
  std::_Exit(101);
}

std::string builtin_text(const char* key) {
  const auto* entry = assets::find(assets::builtin_table(), key);
  if (!entry) return {};
  auto raw = assets::decompress(assets::builtin_table(), *entry);
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

// The application context is parsed on a thread of its own with an 8 MiB stack.
Result<AppContext> build_context_on_thread() {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result = build_app_context(builtin_text("/context.json"), builtin_text("/settings.json"));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_stop(std::string("unable to create thread with 8MiB stack: ") + os_error_description(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

int main(int argc, char** argv) {
  // Started as a decode helper, the program never gets past this line: no lock, no window.
  decode::helper::run_helper_if_requested(argc, argv);
  common::enable_startup_trace_if_requested(argc, argv);
  common::startup_trace("main");

  // The program's own path, read while it still names this image: after an update has replaced
  // the file, /proc/self/exe points at the deleted old image, and a restart must run the new one.
  std::error_code exe_error;
  auto program_path = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Only the session's runtime folder is private to the user; the shared temporary folder gets a
  // folder of the user's own for the lock.
  std::filesystem::path temp_dir = platform_temp_dir();
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe): no thread yet
  bool temp_dir_is_private = runtime_dir != nullptr && *runtime_dir != '\0' && temp_dir == runtime_dir;
  auto lock = single_instance::acquire_single_instance_lock_in(temp_dir, temp_dir_is_private, QUILLORA_APP_IDENTIFIER);
  if (lock.outcome == single_instance::Outcome::CannotVerify) {
    std::cerr << "[single-instance] " << lock.message << "\n";
    show_startup_message(single_instance::cannot_verify_text);
    return 0;
  }
  if (lock.outcome == single_instance::Outcome::AlreadyRunning) {
    show_startup_message(single_instance::already_running_text);
    return 0;
  }

  auto settings = std::make_shared<DebugSettings>(parse_debug_arguments(args, std::cerr));

  StateRegistry state;
  state.manage(std::make_shared<DecodeStore>());
  state.manage(std::make_shared<AllowedPaths>());
  state.manage(std::make_shared<scan::CopyCancels>());
  state.manage(std::make_shared<scan::ImportListings>());
  state.manage(std::make_shared<PendingDbWarning>());
  state.manage(settings);
  // The SQL plugin's table of loaded databases, shared with the import command.
  auto databases = std::make_shared<persistence::LoadedDatabases>();
  state.manage(databases);
  state.manage<CredentialStore>(make_secret_service_store());

  ShellConfig config;
  for (const auto& a : args) {
    if (a == "--automation") config.automation = true;
  }
#ifdef QUILLORA_DEV_SERVER
  config.dev_server = true;
#endif
  // The SQL plugin, with the nine library migrations for "sqlite:viewer.db". It is made on first use,
  // once the shell can say where the application data directory is (main thread); its calls block
  // on SQLite, so they run on a worker.
  std::shared_ptr<sql::SqlPlugin> sql_plugin;
  auto library_sql = [&sql_plugin, databases](Shell& shell) -> Result<std::shared_ptr<sql::SqlPlugin>> {
    if (!sql_plugin) {
      auto dir = shell.app_data_dir();
      if (!dir) return fail(dir.error());
      sql_plugin = std::make_shared<sql::SqlPlugin>(
          *dir, databases, sql::MigrationSets{{"sqlite:viewer.db", persistence::library_migrations()}});
    }
    return sql_plugin;
  };
  config.setup = [library_sql](Shell& shell) -> Result<void> {
    if (auto done = setup_hook(shell); !done) return done;
    // The library database has passed its start-up check: it is opened and migrated now, on a
    // worker, while the web process starts, so that the page's first load finds it loaded instead
    // of waiting for it (a load waits for one under way). A load that fails here leaves nothing
    // loaded, and the page's own load tries again and reports why.
    if (auto plugin = library_sql(shell)) {
      ThreadPool::blocking().submit([plugin = *plugin] {
        (void)plugin->handle("load", nlohmann::json{{"db", "sqlite:viewer.db"}});
        common::startup_trace("library-database-loaded");
      });
    }
    return {};
  };
  config.page_load = page_load_hook;
  config.menu_event = menu_event_hook;
  config.plugins.emplace_back(
      "sql", [library_sql](Shell& shell, const std::string& command, const Invocation& call, Responder respond) {
        auto plugin = library_sql(shell);
        if (!plugin) return respond(Response::reject(plugin.error()));
        ThreadPool::blocking().submit([plugin = *plugin, command, args = call.args, body = call.body,
                                       respond]() { respond(plugin->handle(command, args, body)); },
                                      respond);
      });
  std::shared_ptr<CommandContext> commands;
  config.dispatcher = [&commands](Shell&, const Invocation& call, Responder respond) {
    return command_dispatcher(call, *commands, std::move(respond));
  };
  config.knows_command = is_command;

  auto context = build_context_on_thread();
  if (!context) {
    fatal_stop("the generated application context failed during its creation: " + context.error());
  }
  common::startup_trace("context-built");

  auto shell = create_gtk_shell(std::move(*context), state, std::move(config));
  commands = std::make_shared<CommandContext>(
      CommandContext{state, *shell, ThreadPool::blocking(), decode::DecodeLane::standard()});
  auto run = run_shell(*shell);
  if (!run) fatal_stop("error while running quillora application: " + run.error());
  bool restart = shell->restart_requested();

  // The window is gone and the event loop has ended; the workers may still run page work that
  // answers through the shell. Work not yet started is dropped, the page's statements stop at their
  // next step, and what runs is waited for before anything it uses goes away. Their answers find
  // the loop ended and are never delivered.
  quit_signal::raise();
  auto waited_until = std::chrono::steady_clock::now() + quit_wait;
  bool settled = ThreadPool::blocking().stop(quit_wait);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waited_until - std::chrono::steady_clock::now());
  settled = decode::DecodeLane::standard().stop(std::max(left, std::chrono::milliseconds(0))) && settled;
  if (!settled) std::cerr << "[shell] background work was still running at quit; it ends with the program\n";
  ::close(lock.fd);
  if (restart) {
    // The lock is released first, so the new image takes it as any fresh start would.
    ::execv(exe_error ? "/proc/self/exe" : program_path.c_str(), argv);
    std::cerr << "[startup] unable to restart: " << os_error_description(errno) << "\n";
    std::cerr.flush();
    if (!settled) std::_Exit(1);
    return 1;
  }
  if (!settled) {
    // A task that outlasted the wait still uses the shell and the state: the process ends around
    // it, without destroying anything under it.
    std::cout.flush();
    std::cerr.flush();
    (void)std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
