/*
 * Tests the start-up hooks against FakeShell. setup_hook builds the menu bar, creates the data and
 * library folders, makes the data folder the first allowed root, registers SecureStoreConfig and
 * checks viewer.db, and when a window exists it starts a fallback wait. page_load_hook shows the
 * window and re-sends any stored database warning, and menu_event_hook turns menu ids into events.
 * The shared AllowedPaths and PendingDbWarning must be in the registry before setup_hook runs,
 * because the tests read the hook's results back from those objects.
 */
#include "main/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "main/menu.hpp"
#include "main/pending_db_warning.hpp"
#include "main/secure_store.hpp"
#include "path_util/allowed_paths.hpp"
#include "test_support/fake_shell.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {
// Gives the hooks the shared AllowedPaths and PendingDbWarning objects that they fill in and the
// test inspects.
void register_state(FakeShell& shell) {
  shell.registry.manage(std::make_shared<AllowedPaths>());
  shell.registry.manage(std::make_shared<PendingDbWarning>());
}
}  // namespace

TEST(SetupStep, BuildsTheMenuMakesTheDataFolderTheFirstRootCreatesTheLibraryAndChecksTheDatabase) {
  TempDir tmp;
  FakeShell shell(tmp.path() / "data" / "org.quillora.desktop");
  // With no window, setup_hook starts no fallback wait, so nothing runs later in the background.
  shell.window = false;  // no fallback thread in this test
  register_state(shell);

  ASSERT_TRUE(setup_hook(shell));
  ASSERT_EQ(shell.menus.size(), 1u);
  std::vector<std::string> titles;
  for (const auto& m : shell.menus[0].menus) titles.push_back(m.label);
  EXPECT_EQ(titles, (std::vector<std::string>{"quillora", "File", "Edit", "Window", "Help"}));
  ASSERT_TRUE(fs::is_directory(shell.app.data_dir));
  EXPECT_TRUE(fs::is_directory(shell.app.data_dir / "library")) << "the managed library exists from the first start";
  auto roots = shell.registry.get<AllowedPaths>()->roots();
  ASSERT_EQ(roots.size(), 1u);
  // The root is stored in canonical form, so it is compared with fs::canonical.
  EXPECT_EQ(roots[0], fs::canonical(shell.app.data_dir));
  ASSERT_NE(shell.registry.get<SecureStoreConfig>(), nullptr);
  EXPECT_EQ(shell.registry.get<SecureStoreConfig>()->service, "org.quillora.desktop");
  // With no database file there is nothing to check, so no warning is stored and no quarantine
  // folder is made.
  EXPECT_FALSE(shell.registry.get<PendingDbWarning>()->get());
  EXPECT_FALSE(fs::exists(shell.app.data_dir / "db-quarantine"));
}

TEST(SetupStep, AnUnreadableDatabaseLeavesAWarningForTheWholeRun) {
  TempDir tmp;
  FakeShell shell(tmp.path() / "data");
  shell.window = false;
  register_state(shell);
  fs::create_directories(shell.app.data_dir);
  // A 99-byte file of x characters is what the check reports as "truncated".
  std::ofstream(shell.app.data_dir / "viewer.db") << std::string(99, 'x');

  ASSERT_TRUE(setup_hook(shell));
  auto warning = shell.registry.get<PendingDbWarning>()->get();
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->reason, "truncated");
  // A damaged database that can be moved aside lets start-up go on without a dialog; the warning
  // waits for the page.
  EXPECT_TRUE(shell.dialogs.empty());

  // Every finished load of the main page sends the same warning; nothing else does.
  shell.window = true;
  // An unfinished load and a finished load of another window send nothing.
  page_load_hook(shell, false, "main");
  page_load_hook(shell, true, "other");
  EXPECT_TRUE(shell.emitted.empty());
  // Each finished main-window load re-sends the identical warning, because it stays stored for the
  // whole run.
  page_load_hook(shell, true, "main");
  page_load_hook(shell, true, "main");
  ASSERT_EQ(shell.emitted.size(), 2u);
  EXPECT_EQ(shell.emitted[0].first, "desktop://db-integrity-warning");
  EXPECT_EQ(shell.emitted[0], shell.emitted[1]);
  EXPECT_EQ(shell.emitted[0].second, db_integrity::to_json(*warning).dump());
}

TEST(SetupStep, ADatabaseThatCannotBePreservedStopsStartUpWithTheDialog) {
  TempDir tmp;
  FakeShell shell(tmp.path() / "data");
  shell.window = false;
  register_state(shell);
  fs::create_directories(shell.app.data_dir);
  std::ofstream(shell.app.data_dir / "viewer.db") << std::string(99, 'x');
  // A file where the quarantine folder must go: the damaged database cannot be moved aside.
  std::ofstream(shell.app.data_dir / "db-quarantine") << "in the way";

  // The quarantine path is taken by a file, so the move cannot happen and setup_hook returns the
  // error.
  auto r = setup_hook(shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Database recovery stopped before startup because the unreadable database could not be "
                            "preserved safely: ",
                            0),
            0u)
      << r.error();
  ASSERT_EQ(shell.dialog_details.size(), 1u);
  EXPECT_EQ(shell.dialog_details[0], (std::array<std::string, 3>{"error", "Database recovery stopped",
                                                                 "quillora found an unreadable library database but "
                                                                 "could not preserve it safely. The app will close "
                                                                 "without modifying your database or imaging files."}));
  std::ifstream in(shell.app.data_dir / "viewer.db");
  // The database bytes are unchanged and no warning is stored, so the failed start leaves no
  // trace.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(99, 'x')) << "left as it was";
  EXPECT_FALSE(shell.registry.get<PendingDbWarning>()->get());
}

TEST(PageLoadStep, ShowsAndFocusesAHiddenWindowOnlyOnce) {
  TempDir tmp;
  FakeShell shell(tmp.path());
  register_state(shell);
  // An unfinished load neither shows nor focuses the window.
  page_load_hook(shell, false, "main");
  EXPECT_EQ(shell.shows, 0);
  page_load_hook(shell, true, "main");
  EXPECT_EQ(shell.shows, 1);
  EXPECT_EQ(shell.focuses, 1);
  // Shows and focuses count only calls made for a hidden window.
  page_load_hook(shell, true, "main");  // a reload finds it visible
  EXPECT_EQ(shell.shows, 1);
  EXPECT_EQ(shell.focuses, 1);
  EXPECT_TRUE(shell.emitted.empty());
}

// The fallback's wait is the test's: it reports what it was asked to wait and ends when released.
TEST(WindowFallback, AfterFiveSecondsShowsWithoutFocusAWindowWhosePageNeverLoadedAndLeavesALoadedOneAlone) {
  // Runs once without a page load and once with one; each pass needs a fresh shell and wait.
  for (bool page_loaded : {false, true}) {
    TempDir tmp;
    FakeShell shell(tmp.path() / "data");
    register_state(shell);
    std::promise<std::chrono::milliseconds> asked;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The injected wait reports its delay and then blocks until the test releases it, so the test
    // decides when the fallback continues.
    shell.state().manage(std::make_shared<WindowFallbackWait>(WindowFallbackWait{[&asked, released](auto delay) {
      asked.set_value(delay);
      released.wait();
    }}));
    ASSERT_TRUE(setup_hook(shell));
    EXPECT_EQ(asked.get_future().get(), std::chrono::milliseconds(5000));
    // run_posted runs posted main-thread work within the bound and reports whether any ran.
    EXPECT_FALSE(shell.run_posted(std::chrono::milliseconds(0))) << "nothing is shown while the wait lasts";
    if (page_loaded) page_load_hook(shell, true, "main");
    release.set_value();
    // The show (or its check) is posted as soon as the wait ends; the bound only stops a hang.
    ASSERT_TRUE(shell.run_posted(std::chrono::seconds(60)));
    EXPECT_EQ(shell.shows, 1) << page_loaded;
    // An unloaded window is shown without focus; a loaded one was already shown and focused by the
    // page load, and the fallback adds no second show.
    EXPECT_EQ(shell.focuses, page_loaded ? 1 : 0) << page_loaded;
  }
}

TEST(MenuEvents, OnlyTheFourCustomItemsSendEventsAndOnlyWithAMainWindow) {
  TempDir tmp;
  FakeShell shell(tmp.path());
  // Ids are matched exactly: the case variant and the one with a trailing space send nothing, nor
  // do the predefined copy and quit.
  for (const char* id : {"open-folder", "show-library-in-finder", "open-help", "check-for-updates", "copy", "quit",
                         "Open-Folder", "open-folder "}) {
    menu_event_hook(shell, id);
  }
  std::vector<std::string> events;
  for (const auto& [event, payload] : shell.emitted) {
    events.push_back(event);
    // Every event carries a JSON null payload.
    EXPECT_EQ(payload, "null");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"desktop://open-folder", "desktop://show-library-in-finder",
                                              "desktop://open-help", "desktop://check-for-updates"}));
  shell.window = false;
  // Without a main window the event is dropped.
  menu_event_hook(shell, "open-folder");
  EXPECT_EQ(shell.emitted.size(), 4u);
}

TEST(MenuBar, EditOffersOnlyCopyAndSelectAllAndImportHasItsAccelerator) {
  AppContext ctx;
  ctx.product_name = "quillora";
  ctx.version = "1.1.0-rc.14";
  auto bar = build_menu(ctx);
  ASSERT_TRUE(bar);
  // Menus are ordered app, File, Edit, Window, Help, so index 1 is File and index 2 is Edit.
  const auto& file = bar->menus[1];
  EXPECT_EQ(file.items[0].label, "Import Folder...");
  EXPECT_EQ(file.items[0].accelerator, "CmdOrCtrl+O");
  // The item names the Linux file manager; its id and event stay the same.
  EXPECT_EQ(file.items[2].id, "show-library-in-finder");
  EXPECT_EQ(file.items[2].label, "Show Library in Files");
  const auto& edit = bar->menus[2];
  ASSERT_EQ(edit.items.size(), 2u);
  EXPECT_EQ(edit.items[0].predefined, "copy");
  EXPECT_EQ(edit.items[1].predefined, "select_all");
  EXPECT_EQ(bar->menus[0].items[2].id, "check-for-updates");
  EXPECT_EQ(bar->menus[4].items[0].label, "Viewer Help");
}

TEST(MenuBar, AboutShowsTheBundlesNoticeAndPublisherOnlyWhenSet) {
  AppContext ctx;
  ctx.product_name = "quillora";
  ctx.version = "1.1.0-rc.14";
  auto bare = build_menu(ctx);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->about.name, "quillora");
  EXPECT_EQ(bare->about.version, "1.1.0-rc.14");
  EXPECT_EQ(bare->about.copyright, "");
  EXPECT_TRUE(bare->about.authors.empty());
  ctx.bundle_copyright = "Copyright 2026 The Makers";
  ctx.bundle_publisher = "The Makers";
  auto filled = build_menu(ctx);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->about.copyright, "Copyright 2026 The Makers");
  // The publisher becomes the only author.
  EXPECT_EQ(filled->about.authors, (std::vector<std::string>{"The Makers"}));
}
