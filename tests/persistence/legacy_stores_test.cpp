/*
 * Tests the import of legacy WebKit local storage. It covers how a stored value blob is decoded,
 * with even lengths tried as UTF-16LE and others falling back to UTF-8. It also covers finding
 * localstorage.sqlite3 files under the app's WebKit root and the fixed "korvale-desktop" root,
 * ordering them by modification time, and reading the keys "korvale-notes-v3" and
 * "korvale-library-config". Each fixture builds real SQLite files in a temporary home with an
 * ItemTable of key and blob value, then runs the persistence functions against that home.
 */
#include "persistence/legacy_stores.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "persistence/commands.hpp"
#include "persistence/db_test_util.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using persistence::decode_webkit_localstorage_blob;

// Builds a blob from int literals so raw bytes such as 0xFF can be written without narrowing
// casts; each value keeps only its low 8 bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Copies the characters unchanged, so an ASCII or UTF-8 literal becomes the same bytes in the
// blob.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Writes each UTF-16 code unit low byte first, after an optional FF FE mark, so the length is
// always even; u"a" with a mark gives FF FE 61 00.
std::vector<std::uint8_t> utf16le(const std::u16string& s, bool bom) {
  std::vector<std::uint8_t> out;
  if (bom) out = {0xFF, 0xFE};
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// One decoding case: the raw blob and the UTF-8 text expected from it, or nullopt when decoding
// must fail; name becomes the test's suffix.
struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> input;
  std::optional<std::string> expected;
};

class DecodeBlob : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBlob, DecodesAsWebKitStoredIt) {
  // Comparing optionals also checks that a value is present, so a case expecting nullopt fails if
  // any text comes back.
  EXPECT_EQ(decode_webkit_localstorage_blob(GetParam().input), GetParam().expected);
}

// Worked cases: "ab" is 61 62, an even length, so it is read as the single unit 0x6261 and comes
// out as three UTF-8 bytes. 00 D8 41 00 is a high surrogate followed by "A", and D8 41 is not
// valid UTF-8 either, so nothing is returned. C3 28 A0 has an odd length, so it is only tried as
// UTF-8, where it fails.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeBlob,
    ::testing::Values(DecodeCase{"Empty", {}, std::nullopt},
                      DecodeCase{"Utf16WithByteOrderMark", utf16le(u"{\"a\":1}", true), "{\"a\":1}"},
                      DecodeCase{"Utf16WithoutMark", utf16le(u"caf\u00e9", false), "caf\xC3\xA9"},
                      DecodeCase{"Utf16SurrogatePair", bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80"},
                      DecodeCase{"OnlyTheFirstMarkIsDropped", utf16le(u"\ufeffx", true), "\xEF\xBB\xBFx"},
                      DecodeCase{"OddLengthIsUtf8", bytes("{\"b\":2}"), "{\"b\":2}"},
                      // An even length is read as UTF-16 first, as WebKit stored every value.
                      DecodeCase{"EvenLengthIsUtf16First", bytes("ab"), "\xE6\x89\xA1"},
                      DecodeCase{"LoneMarkFallsBackToUtf8AndFails", bytes({0xFF, 0xFE}), std::nullopt},
                      // 41 DC is a lone low surrogate in UTF-16 but "A", U+0700, "A" in UTF-8.
                      DecodeCase{"UnpairedSurrogateFallsBackToUtf8", bytes({0x41, 0xDC, 0x80, 0x41}),
                                 "A\xDC\x80"
                                 "A"},
                      DecodeCase{"UnpairedSurrogateAndInvalidUtf8", bytes({0x00, 0xD8, 0x41, 0x00}), std::nullopt},
                      DecodeCase{"OddInvalidUtf8", bytes({0xC3, 0x28, 0xA0}), std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A WebKit local-storage database with the given raw values.
void make_store(const fs::path& file, const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& items) {
  // SQLite creates the database file but not its missing folders.
  fs::create_directories(file.parent_path());
  dbtest::RawDb db(file);
  // Mirrors the WebKit table: a repeated key replaces the earlier row, and a value may not be
  // null.
  ASSERT_EQ(
      db.exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB NOT NULL ON CONFLICT FAIL)"),
      "");
  for (const auto& [key, value] : items) {
    sqlite3_stmt* stmt = nullptr;
    // Values are bound as blobs so the decoder sees exactly these bytes; SQLITE_TRANSIENT makes
    // SQLite copy key and value before the loop moves on.
    sqlite3_prepare_v2(db.handle(), "INSERT INTO ItemTable VALUES (?, ?)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
}

// Sets both access and modification time. AT_SYMLINK_NOFOLLOW would change a link itself rather
// than its target. Example: (1000, 5000000) is 1000.005 s.
void set_mtime(const fs::path& p, std::int64_t seconds, long nanos = 0) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Temporary home with two candidate roots under Library/WebKit: one named after the identifier and
// one with the fixed old name.
struct LegacyStores : ::testing::Test {
  TempDir home;
  const std::string identifier = "org.example.viewer";
  // Members initialise in declaration order, so these paths must stay below home and identifier.
  fs::path app_root = home.path() / "Library" / "WebKit" / identifier;
  fs::path old_root = home.path() / "Library" / "WebKit" / "korvale-desktop";

  void store(const fs::path& file, const std::string& notes = "{\"n\":1}") {
    // Converts the notes char by char into UTF-16 units, so only ASCII notes read back unchanged.
    make_store(file, {{"korvale-notes-v3", utf16le(std::u16string(notes.begin(), notes.end()), true)}});
  }

  // Discovery as the loader runs it: the existing roots, then every localstorage.sqlite3 beneath
  // them.
  std::vector<fs::path> found() {
    return persistence::collect_localstorage_dbs(persistence::legacy_webkit_roots(home.path(), identifier));
  }
};

TEST_F(LegacyStores, NoWebKitFolderGivesNothing) {
  // A fresh home has no Library/WebKit at all; both calls give an empty list rather than an error.
  EXPECT_TRUE(persistence::legacy_webkit_roots(home.path(), identifier).empty());
  EXPECT_TRUE(persistence::load_legacy_desktop_browser_stores(home.path(), identifier).empty());
}

TEST_F(LegacyStores, SearchesTwelveLevelsDeepAndNeverFollowsLinks) {
  fs::path deep = app_root;
  // Depth counts folders below a root. The store placed at i == 12 sits under d1..d12; after the
  // loop, deep ends in d13.
  for (int i = 1; i <= 13; ++i) {
    deep /= "d" + std::to_string(i);
    if (i == 12) store(deep / "localstorage.sqlite3");
  }
  store(deep / "localstorage.sqlite3");  // 13 levels below the root: too deep
  store(app_root / "localstorage.sqlite3");
  store(old_root / "WebsiteData" / "LocalStorage" / "localstorage.sqlite3");
  // Reached only through links: a linked folder and a linked file.
  TempDir elsewhere;
  store(elsewhere.path() / "inner" / "localstorage.sqlite3");
  // The same file is reachable in three ways only through links: a linked folder, a link named l2,
  // and a link with the exact storage name. None of them may be reported.
  fs::create_directory_symlink(elsewhere.path() / "inner", old_root / "linked");
  fs::create_symlink(elsewhere.path() / "inner" / "localstorage.sqlite3", old_root / "WebsiteData" / "l2");
  fs::create_directories(old_root / "other");
  fs::create_symlink(elsewhere.path() / "inner" / "localstorage.sqlite3", old_root / "other" / "localstorage.sqlite3");
  // A similar name is not the storage file.
  store(app_root / "localstorage.sqlite3-old");

  // Rebuilds the d1..d12 path that holds the deepest store that may be found.
  fs::path twelve = app_root;
  for (int i = 1; i <= 12; ++i) twelve /= "d" + std::to_string(i);
  auto paths = found();
  std::vector<fs::path> expected{app_root / "localstorage.sqlite3", twelve / "localstorage.sqlite3",
                                 old_root / "WebsiteData" / "LocalStorage" / "localstorage.sqlite3"};
  // The list is sorted because discovery is compared against path order here.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

TEST_F(LegacyStores, RootThatIsALinkIsNotWalked) {
  TempDir elsewhere;
  store(elsewhere.path() / "localstorage.sqlite3");
  fs::create_directories(app_root.parent_path());
  // Only the parent exists as a real folder; app_root itself is the link. It is still listed as a
  // root but is never descended into.
  fs::create_directory_symlink(elsewhere.path(), app_root);
  EXPECT_EQ(persistence::legacy_webkit_roots(home.path(), identifier), std::vector<fs::path>{app_root});
  EXPECT_TRUE(found().empty());
}

TEST_F(LegacyStores, OrderIsOldestFirstThenByPathWithUntimedFirst) {
  auto a = old_root / "a" / "localstorage.sqlite3";
  auto b = old_root / "b" / "localstorage.sqlite3";
  auto c = app_root / "c" / "localstorage.sqlite3";
  auto d = app_root / "d" / "localstorage.sqlite3";
  for (const auto& p : {a, b, c, d}) store(p);
  // a is newest; b and c tie at 1000.005 s; d gets a time before the epoch.
  set_mtime(a, 2000);
  set_mtime(b, 1000, 5000000);
  set_mtime(c, 1000, 5000000);
  set_mtime(d, -100);  // before the epoch: no time
  // 1000 s and 5,000,000 ns give 1000 * 1000 + 5 = 1000005 ms.
  EXPECT_EQ(persistence::modified_ms(b), 1000005);
  ASSERT_EQ(persistence::modified_ms(d), std::nullopt);
  // Untimed paths come first, then ascending time, and ties go by path: d, then b and c, then a at
  // 2000000 ms.
  auto sorted = persistence::sort_localstorage_db_paths({a, b, c, d});
  // b and c share a time and go by path: the app's own root sorts before "korvale-desktop".
  auto first_of_equal = std::min(b, c), second_of_equal = std::max(b, c);
  EXPECT_EQ(sorted, (std::vector<fs::path>{d, first_of_equal, second_of_equal, a}));

  // The loader returns the same order and reports times in milliseconds, so 2000 s becomes
  // 2000000.
  auto stores = persistence::load_legacy_desktop_browser_stores(home.path(), identifier);
  ASSERT_EQ(stores.size(), 4u);
  EXPECT_EQ(stores[0].source_path, d.string());
  EXPECT_EQ(stores[0].modified_ms, std::nullopt);
  EXPECT_EQ(stores[3].source_path, a.string());
  EXPECT_EQ(stores[3].modified_ms, 2000000);
}

TEST_F(LegacyStores, ReadsTheTwoKeysAndLeavesOutStoresWithoutThem) {
  auto both = app_root / "both" / "localstorage.sqlite3";
  auto config_only = app_root / "config" / "localstorage.sqlite3";
  auto neither = app_root / "neither" / "localstorage.sqlite3";
  auto undecodable = app_root / "undecodable" / "localstorage.sqlite3";
  auto not_a_db = app_root / "garbage" / "localstorage.sqlite3";
  // The notes value is UTF-16 with a mark. The config value has 15 bytes, an odd length, so it is
  // read as UTF-8. The unrelated key is ignored.
  make_store(both, {{"korvale-notes-v3", utf16le(u"{\"studies\":{}}", true)},
                    {"korvale-library-config", bytes("{\"folder\":\"/x\"}")},
                    {"unrelated", bytes("zz")}});
  // A config value without a mark still decodes as UTF-16 because its length is even.
  make_store(config_only, {{"korvale-library-config", utf16le(u"{\"f\":1}", false)}});
  make_store(neither, {{"other-key", utf16le(u"x", true)}});
  // The key is present, but FF FE decodes to nothing (see LoneMark above), so the store counts as
  // having neither key.
  make_store(undecodable, {{"korvale-notes-v3", bytes({0xFF, 0xFE})}});
  fs::create_directories(not_a_db.parent_path());
  // 200 bytes of 'x' are not a SQLite database; reading must report nothing rather than throw.
  dbtest::write_bytes(not_a_db, std::string(200, 'x'));

  auto b = persistence::read_legacy_browser_store_from_db(both);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->notes_json, "{\"studies\":{}}");
  EXPECT_EQ(b->library_config_json, "{\"folder\":\"/x\"}");
  auto c = persistence::read_legacy_browser_store_from_db(config_only);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->notes_json, std::nullopt);
  EXPECT_EQ(c->library_config_json, "{\"f\":1}");
  EXPECT_FALSE(persistence::read_legacy_browser_store_from_db(neither));
  EXPECT_FALSE(persistence::read_legacy_browser_store_from_db(undecodable));
  EXPECT_FALSE(persistence::read_legacy_browser_store_from_db(not_a_db));
  EXPECT_FALSE(persistence::read_legacy_browser_store_from_db(app_root / "missing" / "localstorage.sqlite3"));
  // Reading leaves nothing behind: no sidecar and no created file.
  EXPECT_FALSE(fs::exists(both.string() + "-wal"));
  EXPECT_FALSE(fs::exists(both.string() + "-shm"));
  EXPECT_FALSE(fs::exists(app_root / "missing"));

  FakeApp app;
  app.home = home.path();
  app.data_dir = home.path() / ".local" / "share" / identifier;
  // Only "both" and "config_only" yield a key, so two of the five stores remain.
  auto json = persistence::load_legacy_desktop_browser_stores(app);
  ASSERT_EQ(json.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = json[0].begin(); it != json[0].end(); ++it) keys.push_back(it.key());
  // The expected key order is fixed, so to_json must emit the fields in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"sourcePath", "modifiedMs", "notesJson", "libraryConfigJson"}));
}

TEST_F(LegacyStores, NonUtf8PathIsReportedWithReplacementCharacters) {
  // Byte E9 alone is not valid UTF-8. The reported source_path must replace it with EF BF BD, and
  // dumping the JSON must not throw.
  auto odd = app_root / "caf\xE9" / "localstorage.sqlite3";
  store(odd);
  auto stores = persistence::load_legacy_desktop_browser_stores(home.path(), identifier);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].source_path, (app_root / "caf\xEF\xBF\xBD" / "localstorage.sqlite3").string());
  EXPECT_NO_THROW((void)persistence::to_json(stores[0]).dump());
}

}  // namespace
