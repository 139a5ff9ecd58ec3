/*
 * Runs the import commands through command_dispatcher with a real state registry and a fake app
 * whose data and home folders sit in a temp folder. The loaded-database table is filled by the
 * tests themselves. Each call waits for the dispatcher's reply callback, so every test reads a
 * finished Response.
 */
#include <gtest/gtest.h>

#include <future>

#include "main/command_table.hpp"
#include "persistence/commands.hpp"
#include "persistence/db_test_util.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;

// The two import commands as the page reaches them, through the dispatcher and managed state.
struct ImportCommands : ::testing::Test {
  TempDir dir;
  StateRegistry state;
  FakeApp app;
  ThreadPool pool{2};
  decode::DecodeLane lane{1, decode::DecodeRuntime{}};
  CommandContext ctx{state, app, pool, lane};
  // Registered with the state registry in SetUp; tests insert opened databases into it by name.
  std::shared_ptr<persistence::LoadedDatabases> databases = std::make_shared<persistence::LoadedDatabases>();

  void SetUp() override {
    state.manage(databases);
    app.data_dir = dir.path();
    app.home = dir.path() / "home";
  }

  // A promise carries the reply out of the callback, and future.get() blocks until it is set. The
  // dispatcher must return true for every command called here.
  Response call(const std::string& command, json args) {
    auto promise = std::make_shared<std::promise<Response>>();
    auto future = promise->get_future();
    Invocation inv{command, std::move(args), {}, {}};
    EXPECT_TRUE(command_dispatcher(inv, ctx, [promise](Response r) { promise->set_value(std::move(r)); }));
    return future.get();
  }

  // All five lists, each empty: the smallest batch the parser accepts.
  static json empty_batch() {
    return {{"studyNotes", json::array()},
            {"seriesNotes", json::array()},
            {"comments", json::array()},
            {"reports", json::array()},
            {"appConfig", json::array()}};
  }
};

// A row missing a field is rejected while the arguments are read. The error names the argument,
// the command, the row index and the field.
TEST_F(ImportCommands, MalformedBatchIsAnArgumentErrorAndNothingRuns) {
  auto batch = empty_batch();
  batch["studyNotes"].push_back({{"studyUid", "1"}, {"updatedAt", 1}});
  auto r = call("apply_desktop_migration", {{"db", "sqlite:viewer.db"}, {"batch", batch}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.json,
            "invalid args `batch` for command `apply_desktop_migration`: studyNotes[0]: missing field "
            "`description`");
}

// Before the database is inserted, the command fails with a stage and a message. Once it is
// loaded, the answer is true and the config row is in the file.
TEST_F(ImportCommands, ApplyAnswersTrueOnTheLoadedDatabaseAndRejectsWithStageOtherwise) {
  auto rejected = call("apply_desktop_migration", {{"db", "sqlite:viewer.db"}, {"batch", empty_batch()}});
  ASSERT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.json.dump(),
            R"({"stage":"desktop-migration","message":"Database is not loaded: sqlite:viewer.db"})");

  ASSERT_EQ(dbtest::make_library_db(dir.path() / "viewer.db"), "");
  auto db = persistence::Database::open(dir.path() / "viewer.db");
  ASSERT_TRUE(db);
  databases->insert("sqlite:viewer.db", *db);
  auto batch = empty_batch();
  batch["appConfig"].push_back({{"key", "k"}, {"value", "v"}, {"updatedAt", 3}});
  auto r = call("apply_desktop_migration", {{"db", "sqlite:viewer.db"}, {"batch", batch}});
  ASSERT_TRUE(r.ok) << r.json.dump();
  EXPECT_EQ(r.json, true);
  EXPECT_EQ(dbtest::RawDb(dir.path() / "viewer.db").one("SELECT value FROM app_config WHERE key = 'k'"), "v");
}

// home is set but never created, and the answer is still an empty list.
TEST_F(ImportCommands, LegacyStoresAnswerAListEvenWithoutAHome) {
  auto r = call("load_legacy_desktop_browser_stores", json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, nlohmann::ordered_json::array());
}

// On the first write, the created and last-verified times are equal and no incident is recorded.
// The marker sits beside viewer.db in the data folder.
TEST_F(ImportCommands, MarkInitializedWritesTheFirstMarker) {
  auto r = call("mark_desktop_database_initialized", json::object());
  ASSERT_TRUE(r.ok) << r.json.dump();
  EXPECT_EQ(r.json, nullptr);
  auto text = dbtest::read_bytes(dir.path() / "viewer.db.meta");
  auto marker = json::parse(text);
  EXPECT_EQ(marker["version"], 1);
  EXPECT_EQ(marker["createdAtMs"], marker["lastVerifiedAtMs"]);
  EXPECT_TRUE(marker["lastIncident"].is_null());
}

}  // namespace
