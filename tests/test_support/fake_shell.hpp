/*
 * Stands in for the shell in start-up tests: path queries and reveals go to an embedded FakeApp,
 * grant checks go to a RuntimeGrants object, and window, emit, dialog and menu calls only update
 * public counters and lists that tests read afterwards. Work posted to the main thread waits in a
 * mutex-guarded queue until the test calls run_posted on its own thread, so the test decides when
 * main-thread work runs. Shows asked for through the window handle go through that same queue.
 */
#pragma once

#include <array>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "test_support/fake_app.hpp"

// A shell for tests of the start-up steps: a window that is only a visibility flag, main-thread
// work queued until the test runs it, and every emission, dialog and menu recorded.
class FakeShell : public Shell {
 public:
  // The data directory is the test's choice; the context fields are fixed values that start-up
  // code reads through context().
  explicit FakeShell(std::filesystem::path data_dir) {
    app.data_dir = std::move(data_dir);
    ctx.product_name = "quillora";
    ctx.version = "1.1.0-rc.14";
    ctx.identifier = "org.quillora.desktop";
  }

  FakeApp app;
  AppContext ctx;
  StateRegistry registry;
  RuntimeGrants runtime_grants;
  // When false, no window handle is handed out and the visibility query fails.
  bool window = true;
  bool visible = false;
  int shows = 0;
  int focuses = 0;
  std::vector<std::pair<std::string, std::string>> emitted;  // event, payload JSON
  std::vector<std::string> dialogs;                          // title
  std::vector<std::array<std::string, 3>> dialog_details;    // kind, title, text
  std::vector<MenuBar> menus;

  Result<std::filesystem::path> app_data_dir() const override { return app.app_data_dir(); }
  Result<std::filesystem::path> home_dir() const override { return app.home_dir(); }
  bool runtime_grants_cover(const std::filesystem::path& p) const override { return runtime_grants.covers(p); }
  void reveal_in_file_manager(const std::filesystem::path& p, bool dir, RevealDone done) override {
    app.reveal_in_file_manager(p, dir, std::move(done));
  }

  // May be called from any thread; the notify wakes a run_posted that is waiting.
  void post_to_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
    posted_cv_.notify_all();
  }
  // Waits up to `timeout` for posted work and runs it on the calling (test) thread.
  bool run_posted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!posted_cv_.wait_for(lock, timeout, [this] { return !posted_.empty(); })) return false;
    // The whole queue is taken at once and the lock released before running it, so a task that
    // posts more work does not deadlock, and that work waits for the next run_posted call.
    auto tasks = std::move(posted_);
    posted_.clear();
    lock.unlock();
    for (auto& t : tasks) t();
    return true;
  }

  // Shows go through the queue of posted work, as the real window's do.
  std::shared_ptr<WindowHandle> main_window_handle() override {
    struct Handle : WindowHandle {
      FakeShell* shell;
      explicit Handle(FakeShell* s) : shell(s) {}
      void show_if_hidden() override {
        // Visibility is checked when the task runs, not when it is posted, so two shows queued
        // before one run still show the window only once.
        shell->post_to_main([s = shell] {
          if (!s->visible) (void)s->show_main_window();
        });
      }
    };
    return window ? std::make_shared<Handle>(this) : nullptr;
  }

  bool has_main_window() const override { return window; }
  Result<bool> is_main_window_visible() const override {
    if (!window) return fail("the main window does not exist");
    return visible;
  }
  Result<void> show_main_window() override {
    ++shows;
    visible = true;
    return {};
  }
  Result<void> focus_main_window() override {
    ++focuses;
    return {};
  }
  Result<void> emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    emitted.emplace_back(event, payload.dump());
    return {};
  }
  void show_blocking_dialog(const std::string& kind, const std::string& title, const std::string& text) override {
    dialogs.push_back(title);
    dialog_details.push_back({kind, title, text});
  }
  Result<void> set_application_menu(const MenuBar& bar) override {
    menus.push_back(bar);
    return {};
  }
  void request_restart() override { restart_ = true; }
  bool restart_requested() const override { return restart_; }
  const AppContext& context() const override { return ctx; }
  StateRegistry& state() override { return registry; }
  RuntimeGrants& grants() override { return runtime_grants; }

 private:
  std::mutex mutex_;
  std::condition_variable posted_cv_;
  std::deque<std::function<void()>> posted_;
  bool restart_ = false;
};
