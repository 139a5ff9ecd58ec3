/*
 * Checks the command table and its dispatcher from the outside: which names the gate and the
 * dispatcher take, how argument errors read, and how batch copies, cancel tokens, credential
 * commands and an import listing behave. `Dispatch` builds a command context over a state
 * registry, a fake app, a two-thread pool and a decode lane. Its `call` and `call_bytes` turn the
 * dispatcher's responder callback into a blocking wait for one `Response`. `PackedBatch` writes
 * the byte form of a batch copy that `call_bytes` sends. The import test runs in a fixed order:
 * `start_library_import` lists the files, then `read_import_headers` and `copy_into_library` use
 * places in that listing, and `end_library_import` removes the listing.
 */
#include "main/command_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <tuple>

#include "common/debug_settings.hpp"
#include "main/pending_db_warning.hpp"
#include "main/secure_store.hpp"
#include "path_util/allowed_paths.hpp"
#include "persistence/db_test_util.hpp"
#include "persistence/loaded_databases.hpp"
#include "scan/copy_cancel.hpp"
#include "scan/import_listing.hpp"
#include "scan/index_changes.hpp"
#include "scan/library_copy.hpp"
#include "scan/manifest.hpp"
#include "scan/packed_copy_batch.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/fake_credentials.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// `ctx` is declared last because it is built from the four members above it, and C++ constructs
// members in declaration order.
struct Dispatch {
  StateRegistry state;
  FakeApp app;
  ThreadPool pool{2};
  decode::DecodeLane lane{1, decode::DecodeRuntime{}};
  CommandContext ctx{state, app, pool, lane};

  // Registers the states the tested commands look up; `UnregisteredStateIsAnArgumentError` shows
  // what a command answers without them. The credential store and loaded databases are not
  // registered here, so tests add them themselves.
  Dispatch() {
    state.manage(std::make_shared<DebugSettings>());
    state.manage(std::make_shared<AllowedPaths>());
    state.manage(std::make_shared<PendingDbWarning>());
    state.manage(std::make_shared<scan::CopyCancels>());
    state.manage(std::make_shared<scan::ImportListings>());
  }

  // Returns nullopt when the dispatcher did not take the call.
  std::optional<Response> call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    // The responder captures the promise through a shared pointer, so the promise stays alive for
    // as long as any copy of the callback does, even after the dispatcher returns.
    auto promise = std::make_shared<std::promise<Response>>();
    auto future = promise->get_future();
    Invocation inv{command, std::move(args), {}, {}};
    // The dispatcher's result is checked before `future.get()`, so a command it does not take
    // returns at once without waiting.
    if (!command_dispatcher(inv, ctx, [promise](Response r) { promise->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    return future.get();
  }

  // A call whose body is bytes, as an upload arrives (the arguments object left empty).
  std::optional<Response> call_bytes(const std::string& command, std::vector<std::uint8_t> body) {
    auto promise = std::make_shared<std::promise<Response>>();
    auto future = promise->get_future();
    // Unlike `call`, the body goes in the third part and a content-type header of
    // application/octet-stream goes in the fourth, with the arguments object empty.
    Invocation inv{command, nlohmann::json::object(), std::move(body), {{"content-type", "application/octet-stream"}}};
    if (!command_dispatcher(inv, ctx, [promise](Response r) { promise->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    return future.get();
  }
};

// A packed batch copy's bytes: "QCB1", the job, the cancel token and the index root, the count,
// then per file its place, destination and metadata text (u32 lengths, little-endian).
struct PackedBatch {
  // The four-byte tag comes first; the malformed cases below change its last byte to '2', and that
  // alone gets the body refused.
  std::vector<std::uint8_t> bytes{'Q', 'C', 'B', '1'};
  // Little-endian, lowest byte first: 5 is written as 05 00 00 00, and 0x7fffffff as ff ff ff 7f.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Writes the length and then the raw bytes, with no terminator and no check, so tests can pack
  // texts that are not UTF-8.
  void text(const std::string& t) {
    u32(static_cast<std::uint32_t>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
  }
  // An empty text is four zero bytes and nothing else; a batch with no files ends with a count of
  // four zero bytes.
  PackedBatch(const std::string& job, const std::string& cancel, const std::string& index,
              const std::vector<std::tuple<std::uint32_t, std::string, std::string>>& files) {
    text(job);
    text(cancel);
    text(index);
    u32(static_cast<std::uint32_t>(files.size()));
    for (const auto& [entry, destination, meta] : files) {
      u32(entry);
      text(destination);
      text(meta);
    }
  }
};

}  // namespace

// The set removes repeats. A size of 23, with each of the 23 names below found in it, means the
// table's distinct names are exactly these.
TEST(CommandTable, NamesAllTwentyThreeCommandsOnce) {
  std::set<std::string_view> names;
  for (const auto& e : command_table()) names.insert(e.name);
  EXPECT_EQ(names.size(), 23u);
  for (auto n : {"decode_frame",
                 "decode_frame_with_pixels",
                 "take_decoded_frame",
                 "read_scan_header",
                 "read_scan_headers",
                 "read_scan_manifest",
                 "read_scan_index_page",
                 "read_import_manifest",
                 "copy_into_library",
                 "cancel_library_copy",
                 "start_library_import",
                 "read_import_headers",
                 "end_library_import",
                 "apply_desktop_migration",
                 "load_legacy_desktop_browser_stores",
                 "get_debug_settings",
                 "get_pending_db_warning",
                 "mark_desktop_database_initialized",
                 "reveal_in_finder",
                 "log_frontend_decode_event",
                 "load_secure_auth_state",
                 "store_secure_auth_state",
                 "clear_secure_auth_state"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
}

// The optional is empty when the dispatcher refuses a name. A change of case, a trailing space, a
// one-letter-short prefix and the empty name are all refused.
TEST(CommandTable, NamesMatchWholeAndCaseSensitive) {
  Dispatch d;
  EXPECT_FALSE(d.call("Get_Debug_Settings"));
  EXPECT_FALSE(d.call("get_debug_settings "));
  EXPECT_FALSE(d.call("get_debug_setting"));
  EXPECT_FALSE(d.call(""));
  auto r = d.call("get_debug_settings");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
}

// `is_command` must agree with the table both ways: every table name passes, and the near misses
// plus a plugin-style name do not.
TEST(CommandTable, TheGateKnowsExactlyTheTablesNames) {
  for (const auto& entry : command_table()) EXPECT_TRUE(is_command(entry.name)) << entry.name;
  for (const char* name : {"", "Get_Debug_Settings", "get_debug_settings ", "get_debug_setting", "plugin:fs|stat"}) {
    EXPECT_FALSE(is_command(name)) << name;
  }
}

// Every message reads "invalid args `key` for command `name`: reason". 4294967296 is 2^32, one
// past the largest u32, so it is out of range, while -1 fails as not unsigned. A non-string root
// fails whether or not `packed` is true. 1025 files is one over the cap of 1024. An array given as
// arguments fails on the first key, `message`.
TEST(CommandTable, ArgumentErrorsNameCommandAndKey) {
  Dispatch d;
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {"reveal_in_finder", nlohmann::json::object(),
            "invalid args `path` for command `reveal_in_finder`: missing required key path"},
           {"reveal_in_finder",
            {{"path", 5}},
            "invalid args `path` for command `reveal_in_finder`: invalid type: expected a string"},
           {"decode_frame_with_pixels",
            {{"path", "/x"}, {"frameIndex", -1}},
            "invalid args `frameIndex` for command `decode_frame_with_pixels`: invalid value: expected an unsigned "
            "integer"},
           {"decode_frame_with_pixels",
            {{"path", "/x"}, {"frameIndex", 4294967296}},
            "invalid args `frameIndex` for command `decode_frame_with_pixels`: invalid value: integer out of range"},
           {"read_scan_manifest",
            {{"roots", {"/a", 3}}, {"maxDepth", 2}},
            "invalid args `roots` for command `read_scan_manifest`: invalid type: expected a string in the sequence"},
           {"read_scan_manifest",
            {{"roots", {"/a"}}, {"maxDepth", 2}, {"packed", "yes"}},
            "invalid args `packed` for command `read_scan_manifest`: invalid type: expected a boolean"},
           {"read_scan_manifest",
            {{"roots", {"/a", 3}}, {"maxDepth", 2}, {"packed", true}},
            "invalid args `roots` for command `read_scan_manifest`: invalid type: expected a string in the sequence"},
           {"copy_into_library",
            {{"files", 5}},
            "invalid args `files` for command `copy_into_library`: invalid type: expected a sequence"},
           {"copy_into_library",
            {{"files", {{{"source", "/a"}}}}},
            "invalid args `files` for command `copy_into_library`: invalid type: expected {source, destination} texts "
            "in the sequence"},
           {"copy_into_library",
            {{"files", nlohmann::json::array({{{"source", "/a"}, {"destination", "/b"}}, 7})}},
            "invalid args `files` for command `copy_into_library`: invalid type: expected {source, destination} texts "
            "in the sequence"},
           {"copy_into_library",
            {{"files", nlohmann::json(std::vector<nlohmann::json>(1025, {{"source", "/a"}, {"destination", "/b"}}))}},
            "invalid args `files` for command `copy_into_library`: invalid value: at most 1024 files"},
           {"log_frontend_decode_event", nlohmann::json::array(),
            "invalid args `message` for command `log_frontend_decode_event`: the arguments are not a JSON object"},
       }) {
    auto r = d.call(c.command, c.args);
    ASSERT_TRUE(r) << c.command;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->json, c.expected);
  }
  // None of the failed calls reached the app: nothing was revealed.
  EXPECT_TRUE(d.app.revealed.empty());
}

// A batch call succeeds as a whole even when every file fails. Each file gets an object whose only
// key is `error`. An empty `files` gives an empty array, and the single source/destination form
// without `files` is a rejection.
TEST(CommandTable, ABatchCopyAnswersEachFileAndRejectsOnlyForItsArguments) {
  Dispatch d;
  auto r = d.call("copy_into_library", {{"files",
                                         {{{"source", "/nowhere/a"}, {"destination", "/nowhere/b"}},
                                          {{"source", "relative"}, {"destination", "/nowhere/c"}}}}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ok) << r->json.dump();
  ASSERT_TRUE(r->json.is_array());
  ASSERT_EQ(r->json.size(), 2u);
  for (const auto& one : r->json) {
    ASSERT_TRUE(one.is_object());
    EXPECT_EQ(one.size(), 1u);
    EXPECT_TRUE(one["error"].is_string()) << one.dump();
  }
  auto empty = d.call("copy_into_library", {{"files", nlohmann::json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ok);
  EXPECT_EQ(empty->json, nlohmann::json::array());
  auto single = d.call("copy_into_library", {{"source", "/nowhere/a"}, {"destination", "/nowhere/b"}});
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->ok) << "one file is still answered by a rejection";
}

// Nothing waits here: `got` is checked right after the dispatcher returns, so this answer is
// expected to arrive before `command_dispatcher` returns.
TEST(CommandTable, UnregisteredStateIsAnArgumentError) {
  StateRegistry empty;
  FakeApp app;
  ThreadPool pool{1};
  decode::DecodeLane lane{1, decode::DecodeRuntime{}};
  CommandContext ctx{empty, app, pool, lane};
  std::optional<Response> got;
  ASSERT_TRUE(command_dispatcher(Invocation{"get_debug_settings", nlohmann::json::object(), {}, {}}, ctx,
                                 [&](Response r) { got = std::move(r); }));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->json, "invalid args `settings` for command `get_debug_settings`: state not managed for this command");
}

// The warning is null before anything is stored. Two reads after storing give the same JSON, so
// reading does not clear it.
TEST(CommandTable, PendingWarningIsTheSameOnEveryCall) {
  Dispatch d;
  EXPECT_EQ(d.call("get_pending_db_warning")->json, nullptr);
  d.state.get<PendingDbWarning>()->store({"truncated", "db-quarantine/1", 1700000000000});
  auto expected = R"({"reason":"truncated","quarantineDirName":"db-quarantine/1","detectedAtMs":1700000000000})";
  EXPECT_EQ(d.call("get_pending_db_warning")->json.dump(), expected);
  EXPECT_EQ(d.call("get_pending_db_warning")->json.dump(), expected);
}

// Without `SecureStoreConfig` and `CredentialStore` registered, storing fails. Once they are
// registered, a load returns all four keys, with the unset ones null.
TEST(CommandTable, CredentialCommandsAnswerTrueOrTheStoresError) {
  Dispatch d;
  auto without = d.call("store_secure_auth_state", {{"state", {{"access_token", "a"}}}});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->ok);

  auto store = std::make_shared<FakeCredentials>();
  d.state.manage(std::make_shared<SecureStoreConfig>(SecureStoreConfig{"svc"}));
  d.state.manage<CredentialStore>(store);
  EXPECT_EQ(d.call("store_secure_auth_state", {{"state", {{"access_token", "a"}}}})->json, true);
  EXPECT_EQ(d.call("load_secure_auth_state")->json.dump(),
            R"({"access_token":"a","refresh_token":null,"user_email":null,"user_name":null})");
  EXPECT_EQ(d.call("clear_secure_auth_state")->json, true);
  auto bad = d.call("store_secure_auth_state", {{"state", 7}});
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->json, "invalid args `state` for command `store_secure_auth_state`: invalid type: expected an object");
  // This sets the failing write to the next one, so the clear that follows fails and answers with
  // the store's own error text.
  store->fail_on_write = store->writes + 1;
  auto failed = d.call("clear_secure_auth_state");
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->json, "the credential store is locked");
}

// The cancel comes before any batch exists, and it still stops a later batch with the same token.
// Every file in it answers `kCopyAbortedText`, while a batch under another token fails for its own
// reasons.
TEST(CommandTable, ACancelBeforeOrDuringABatchStopsItsFilesAndNoOtherToken) {
  Dispatch d;
  auto cancel = d.call("cancel_library_copy", {{"cancel", "import-1"}});
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->ok) << cancel->json.dump();
  auto files =
      nlohmann::json::array({{{"source", "/nowhere/a"}, {"destination", "/nowhere/b"}},
                             {{"source", {{"pathBytes", "2f6e6f77686572652fff"}}}, {"destination", "/nowhere/c"}}});
  auto stopped = d.call("copy_into_library", {{"files", files}, {"cancel", "import-1"}});
  ASSERT_TRUE(stopped && stopped->ok);
  for (const auto& one : stopped->json) EXPECT_EQ(one["error"], scan::kCopyAbortedText) << one.dump();
  auto other = d.call("copy_into_library", {{"files", files}, {"cancel", "import-2"}});
  ASSERT_TRUE(other && other->ok);
  for (const auto& one : other->json) {
    EXPECT_TRUE(one["error"].is_string());
    EXPECT_NE(one["error"], scan::kCopyAbortedText) << "another import's batch is not stopped";
  }
  auto bad = d.call("cancel_library_copy", {{"cancel", 5}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  // A source given as `pathBytes` whose bytes hold a zero is refused for the whole call, not
  // answered per file.
  auto bad_source =
      d.call("copy_into_library", {{"files", {{{"source", {{"pathBytes", "2f00"}}}, {"destination", "/b"}}}}});
  ASSERT_TRUE(bad_source);
  EXPECT_FALSE(bad_source->ok) << "a zero byte names no path";
}

// One file name holds the byte 0xff, so it is not UTF-8. It can only be copied by its place in the
// listing, never by a path text.
TEST(CommandTable, AnImportListedInTheBackendIsReadAndCopiedByPlaceUntilItEnds) {
  namespace fs = std::filesystem;
  Dispatch d;
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path incoming = root / "incoming";
  fs::create_directories(incoming);
  const std::string odd = std::string("b\xff.dcm");
  { std::ofstream(incoming / "a.dcm", std::ios::binary) << "first"; }
  { std::ofstream(incoming / odd, std::ios::binary) << "second, not UTF-8 by name"; }
  // Granting `incoming` lets the import read it; `ensure_managed_library` creates the library
  // under the app data folder that destinations point into.
  d.app.grants.insert(incoming);
  d.app.data_dir = root / "appdata";
  ASSERT_TRUE(scan::ensure_managed_library(d.app.data_dir));

  auto started =
      d.call("start_library_import", {{"job", "import-x"}, {"roots", {incoming.string()}}, {"maxDepth", 20}});
  ASSERT_TRUE(started && started->ok) << (started ? started->json.dump() : "");
  EXPECT_EQ(started->json, (nlohmann::ordered_json{{"files", 2}}));

  // The listing holds 2 files, so starting at place 1 yields only one, even though the count asks
  // for 5.
  auto headers = d.call("read_import_headers", {{"job", "import-x"}, {"start", 1}, {"count", 5}, {"maxBytes", 65536}});
  ASSERT_TRUE(headers && headers->ok) << (headers ? headers->json.dump() : "");
  ASSERT_EQ(headers->kind, Response::Kind::Bytes);
  ASSERT_GE(headers->bytes.size(), 4u);
  EXPECT_EQ(headers->bytes[0], 1) << "the files from the start given, up to the listing's end";

  const std::string destination = (d.app.data_dir / "library" / "1" / "2" / "3.dcm").string();
  // Files are given as [place, destination] pairs. Place 1 is the file whose contents are "second,
  // not UTF-8 by name", and that is what the check below expects at the destination.
  auto copied =
      d.call("copy_into_library", {{"job", "import-x"}, {"files", {{1, destination}}}, {"cancel", "import-x"}});
  ASSERT_TRUE(copied && copied->ok) << (copied ? copied->json.dump() : "");
  ASSERT_EQ(copied->json.size(), 1u);
  EXPECT_EQ(copied->json[0]["copied"], true) << copied->json.dump();
  std::ifstream in(destination, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "second, not UTF-8 by name") << "the file at that place, opened by its bytes";

  // Each is refused: place 2 is past the two-file listing, the source/destination form is not
  // accepted together with a job, and import-y was never started.
  for (const auto& bad :
       {nlohmann::json{{"job", "import-x"}, {"files", {{2, destination}}}},
        nlohmann::json{{"job", "import-x"}, {"files", {{{"source", "/x"}, {"destination", destination}}}}},
        nlohmann::json{{"job", "import-y"}, {"files", {{0, destination}}}}}) {
    auto r = d.call("copy_into_library", bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok) << bad.dump();
  }
  // With `index`, the rows of the files placed that came with their metadata text are written to
  // the scan index, and each such file says whether its row was written.
  const std::string second = (d.app.data_dir / "library" / "1" / "2" / "4.dcm").string();
  auto unindexed =
      d.call("copy_into_library", {{"job", "import-x"},
                                   {"index", (d.app.data_dir / "library").string()},
                                   {"files", {{0, second, "{\"sopInstanceUid\":\"4\"}"}, {1, destination}}}});
  ASSERT_TRUE(unindexed && unindexed->ok) << (unindexed ? unindexed->json.dump() : "");
  EXPECT_EQ(unindexed->json[0]["copied"], true);
  EXPECT_EQ(unindexed->json[0]["indexed"], false) << unindexed->json.dump();
  EXPECT_EQ(unindexed->json[0]["indexError"], "the scan index is not loaded");
  EXPECT_EQ(unindexed->json[1]["identical"], true);
  EXPECT_FALSE(unindexed->json[1].contains("indexed")) << "no text, no row: the page writes it";
  // Registering the scan index database under `kScanIndexDatabase` is what makes the next call's
  // `indexed` true. That file is reported `identical` because the earlier call already copied
  // place 0 to `second`.
  auto databases = std::make_shared<persistence::LoadedDatabases>();
  ASSERT_EQ(dbtest::make_library_db(d.app.data_dir / "viewer.db"), "");
  auto db = persistence::Database::open(d.app.data_dir / "viewer.db");
  ASSERT_TRUE(db);
  databases->insert(scan::kScanIndexDatabase, *db);
  d.state.manage(databases);
  auto indexed = d.call("copy_into_library", {{"job", "import-x"},
                                              {"index", (d.app.data_dir / "library").string()},
                                              {"files", {{0, second, "{\"sopInstanceUid\":\"4\"}"}}}});
  ASSERT_TRUE(indexed && indexed->ok);
  EXPECT_EQ(indexed->json[0]["identical"], true);
  EXPECT_EQ(indexed->json[0]["indexed"], true) << indexed->json.dump();
  dbtest::RawDb raw(d.app.data_dir / "viewer.db");
  // The size is 5 because place 0 holds "first", five bytes; `root_path` is the `index` value.
  EXPECT_EQ(raw.rows("SELECT path, root_path, size, meta_json FROM desktop_scan_cache"),
            (std::vector<std::vector<std::string>>{
                {second, (d.app.data_dir / "library").string(), "5", "{\"sopInstanceUid\":\"4\"}"}}));

  // The same batch packed as bytes: the metadata text arrives as it was sent, quotes, backslashes
  // and UTF-8 included, and a batch of no rows writes none.
  const std::string third = (d.app.data_dir / "library" / "1" / "2" / "5.dcm").string();
  // The text holds escaped quotes, escaped backslashes and two non-ASCII letters. It must reach
  // the row byte for byte.
  const std::string text = "{\"sopInstanceUid\":\"5\",\"patientName\":\"M\u00fcller\\\\\u00e9 \\\"x\\\"\"}";
  // Place 1 is sent with an empty metadata text, so it gets no `indexed` key.
  auto packed =
      d.call_bytes("copy_into_library", PackedBatch("import-x", "import-x", (d.app.data_dir / "library").string(),
                                                    {{0, third, text}, {1, destination, ""}})
                                            .bytes);
  ASSERT_TRUE(packed && packed->ok) << (packed ? packed->json.dump() : "");
  ASSERT_EQ(packed->json.size(), 2u);
  EXPECT_EQ(packed->json[0]["copied"], true) << packed->json.dump();
  EXPECT_EQ(packed->json[0]["indexed"], true) << packed->json.dump();
  EXPECT_EQ(packed->json[1]["identical"], true) << "the file at place 1 is the one already at its destination";
  EXPECT_FALSE(packed->json[1].contains("indexed")) << "no text, no row";
  EXPECT_EQ(raw.rows("SELECT meta_json FROM desktop_scan_cache WHERE path = '" + third + "'"),
            (std::vector<std::vector<std::string>>{{text}}));
  // Refused whole, copying nothing: a body that is not a packed batch, one cut short or running
  // past its count, a count that the body cannot hold, a text that is not UTF-8 (a destination, a
  // metadata text cut inside a character, a job holding a surrogate), a place outside the listing,
  // a job not listed.
  const std::string fourth = (d.app.data_dir / "library" / "1" / "2" / "6.dcm").string();
  // This batch has an empty index text. Each variant below differs from it in one way: `cut` drops
  // its last byte and `longer` adds one trailing byte.
  auto good = PackedBatch("import-x", "import-x", "", {{0, fourth, ""}}).bytes;
  auto cut = good;
  cut.pop_back();
  auto longer = good;
  longer.push_back(0);
  auto retagged = good;
  retagged[3] = '2';
  // Replaces the zero count with ff ff ff 7f, which is 0x7fffffff files, far more than the
  // remaining zero bytes can hold.
  auto counted = PackedBatch("import-x", "import-x", "", {}).bytes;
  counted.resize(counted.size() - 4);
  counted.insert(counted.end(), {0xff, 0xff, 0xff, 0x7f});
  for (const auto& [body, why] : std::vector<std::pair<std::vector<std::uint8_t>, std::string>>{
           {retagged, "packed batch is malformed"},
           {{'Q', 'C', 'B'}, "packed batch is malformed"},
           {cut, "packed batch is malformed"},
           {longer, "packed batch is malformed"},
           {counted, "packed batch is malformed"},
           {PackedBatch("import-x", "import-x", "", {{0, fourth + "\xff", ""}}).bytes, "packed batch is malformed"},
           {PackedBatch("import-x", "import-x", "", {{0, fourth, "{\"a\":\"\xc3\"}"}}).bytes,
            "packed batch is malformed"},
           {PackedBatch("import-\xed\xa0\x80", "import-x", "", {{0, fourth, ""}}).bytes, "packed batch is malformed"},
           {PackedBatch("import-x", "import-x", "", {{2, fourth, ""}}).bytes, "no file 2 in the job's listing"},
           {PackedBatch("import-y", "import-y", "", {{0, fourth, ""}}).bytes, "no import is listed as import-y"}}) {
    // Each refusal must name its reason. Wrong UTF-8 and wrong framing share one message, while a
    // bad place or job names that place or job.
    auto r = d.call_bytes("copy_into_library", body);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok) << why;
    EXPECT_NE(r->json.get<std::string>().find(why), std::string::npos) << r->json.dump();
  }
  // All ten refusals happen before any copy, so `fourth` still does not exist.
  EXPECT_FALSE(fs::exists(fourth)) << "a refused batch copies nothing";
  // The untouched batch then succeeds, so none of the refusals left anything behind that blocks
  // it.
  auto fine = d.call_bytes("copy_into_library", good);
  ASSERT_TRUE(fine && fine->ok) << (fine ? fine->json.dump() : "");
  EXPECT_EQ(fine->json[0]["copied"], true) << "the same batch whole is copied";

  // After the import ends, its listing is gone, and a read against it fails with the command name
  // as prefix.
  auto ended = d.call("end_library_import", {{"job", "import-x"}});
  ASSERT_TRUE(ended && ended->ok);
  auto after = d.call("read_import_headers", {{"job", "import-x"}, {"start", 0}, {"count", 1}, {"maxBytes", 65536}});
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->ok);
  EXPECT_EQ(after->json, "read_import_headers: no import is listed as import-x");
}
