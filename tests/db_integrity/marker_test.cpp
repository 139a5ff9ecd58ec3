/*
 * Tests the database marker file, a small JSON record of format version, creation time, last
 * verification time and last incident. serialize_marker and parse_marker convert it to and from
 * text. read_marker, write_marker and mark_database_initialized work on the file through an Env
 * that carries the log stream, the clock and the rename call, so tests can fix the time and make
 * chosen renames fail. A read that fails logs a line and returns no marker, and the next mark
 * writes a fresh one.
 */
#include "db_integrity/marker.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "persistence/db_test_util.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using db_integrity::DbIntegrityWarning;
using db_integrity::DbMarker;
using db_integrity::Env;

TEST(MarkerText, IsPrettyJsonInFixedOrderWithoutTrailingNewline) {
  DbMarker m{1, 1700000000000, 1700000005000, DbIntegrityWarning{"truncated", "incident-1700000004000", 1700000004000}};
  EXPECT_EQ(db_integrity::serialize_marker(m),
            "{\n"
            "  \"version\": 1,\n"
            "  \"createdAtMs\": 1700000000000,\n"
            "  \"lastVerifiedAtMs\": 1700000005000,\n"
            "  \"lastIncident\": {\n"
            "    \"reason\": \"truncated\",\n"
            "    \"quarantineDirName\": \"incident-1700000004000\",\n"
            "    \"detectedAtMs\": 1700000004000\n"
            "  }\n"
            "}");
  // With no incident the key stays in the text as null rather than being dropped, and the text
  // still parses back to an equal marker.
  m.last_incident.reset();
  EXPECT_EQ(db_integrity::serialize_marker(m),
            "{\n  \"version\": 1,\n  \"createdAtMs\": 1700000000000,\n  \"lastVerifiedAtMs\": 1700000005000,\n"
            "  \"lastIncident\": null\n}");
  auto back = db_integrity::parse_marker(db_integrity::serialize_marker(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// error_part is matched as a substring, so each case pins only the part of the parser's message
// that names its fault.
struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  const char* error_part;  // a part of the parser's message, when not ok
};

class ParseMarker : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMarker, AcceptsOnlyWellFormedMarkers) {
  auto r = db_integrity::parse_marker(GetParam().text);
  ASSERT_EQ(r.has_value(), GetParam().ok) << (r ? "parsed" : r.error());
  if (!r) {
    EXPECT_NE(r.error().find(GetParam().error_part), std::string::npos) << r.error();
  }
}

// Unknown keys are skipped whatever they hold, even a nested "version", and quarantineDirName is
// optional. Repeated keys, negative or fractional times and a version of 4294967296, one past the
// largest 32-bit unsigned value, are refused. Any top-level value that is not an object is refused
// too.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseMarker,
    ::testing::Values(
        ParseCase{"AnyKeyOrderAndUnknownKeys",
                  R"({"lastVerifiedAtMs":2,"extra":[1,{"version":9}],"version":1,"createdAtMs":1})", true, ""},
        ParseCase{
            "IncidentWithoutFolderName",
            R"({"version":1,"createdAtMs":1,"lastVerifiedAtMs":2,"lastIncident":{"reason":"missing","detectedAtMs":3}})",
            true, ""},
        ParseCase{"NotJson", "not json", false, "parse error"},
        ParseCase{"TrailingText", R"({"version":1,"createdAtMs":1,"lastVerifiedAtMs":2} x)", false, "parse error"},
        ParseCase{"MissingVersion", R"({"createdAtMs":1,"lastVerifiedAtMs":2})", false, "missing field `version`"},
        ParseCase{"MissingVerified", R"({"version":1,"createdAtMs":1})", false, "missing field `lastVerifiedAtMs`"},
        ParseCase{"RepeatedKey", R"({"version":1,"createdAtMs":1,"createdAtMs":5,"lastVerifiedAtMs":2})", false,
                  "duplicate field `createdAtMs`"},
        ParseCase{
            "RepeatedIncidentKey",
            R"({"version":1,"createdAtMs":1,"lastVerifiedAtMs":2,"lastIncident":{"reason":"missing","reason":"truncated","detectedAtMs":3}})",
            false, "duplicate field `reason`"},
        ParseCase{"NegativeTime", R"({"version":1,"createdAtMs":-1,"lastVerifiedAtMs":2})", false, "createdAtMs"},
        ParseCase{"RealTime", R"({"version":1,"createdAtMs":1.5,"lastVerifiedAtMs":2})", false, "createdAtMs"},
        ParseCase{"VersionTooLarge", R"({"version":4294967296,"createdAtMs":1,"lastVerifiedAtMs":2})", false,
                  "version"},
        ParseCase{
            "UnknownReason",
            R"({"version":1,"createdAtMs":1,"lastVerifiedAtMs":2,"lastIncident":{"reason":"gone","detectedAtMs":3}})",
            false, "unknown variant \"gone\""},
        ParseCase{"IncidentWithoutTime",
                  R"({"version":1,"createdAtMs":1,"lastVerifiedAtMs":2,"lastIncident":{"reason":"missing"}})", false,
                  "missing field `detectedAtMs`"},
        ParseCase{"NotAnObject", "[1]", false, "expected a marker object"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Each test gets its own temporary folder. The clock starts at 5000, and tests move it forward to
// stamp later writes.
struct MarkerFiles : ::testing::Test {
  TempDir dir;
  fs::path marker = dir.path() / "viewer.db.meta";
  std::ostringstream log;
  std::uint64_t clock = 5000;
  // The clock lambda reads the member on each call, so assigning clock changes the time the marker
  // code sees.
  Env env{&log, [this] { return clock; }, Env::default_rename};

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    // Sorted so the comparisons do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(MarkerFiles, FirstMarkThenLaterMarksKeepCreationAndIncident) {
  ASSERT_TRUE(db_integrity::mark_database_initialized(dir.path(), env));
  auto first = db_integrity::read_marker(marker, env);
  ASSERT_TRUE(first);
  // A first mark stamps creation and verification with the same clock reading and records no
  // incident.
  EXPECT_EQ(*first, (DbMarker{1, 5000, 5000, std::nullopt}));

  DbIntegrityWarning incident{"bad-header", "incident-6000", 6000};
  clock = 6000;
  // Passing the marker just read carries its creation time of 5000 into the rewrite.
  ASSERT_TRUE(db_integrity::write_marker(marker, first, incident, env));
  clock = 7000;
  // A later mark at 7000 updates only the verification time and keeps creation at 5000 along with
  // the incident.
  ASSERT_TRUE(db_integrity::mark_database_initialized(dir.path(), env));
  EXPECT_EQ(db_integrity::read_marker(marker, env), (DbMarker{1, 5000, 7000, incident}));
  // Only the marker is left: no temporary file, no backup.
  EXPECT_EQ(names(), std::vector<std::string>{"viewer.db.meta"});
  EXPECT_EQ(log.str(), "");
}

TEST_F(MarkerFiles, UnreadableAndUnsupportedMarkersAreReplaced) {
  struct Case {
    const char* content;
    const char* line;
  };
  // The parse-error line is matched by its prefix only, since the rest of it comes from the JSON
  // library.
  const std::vector<Case> cases{
      {"{\"version\":2,\"createdAtMs\":1,\"lastVerifiedAtMs\":2}",
       "[db-integrity] replacing an unsupported database marker\n"},
      {"{broken", "[db-integrity] replacing a malformed database marker: [json.exception.parse_error"},
      // Past the marker's bounds: damaged as a malformed one is, refused before it is parsed.
      {"{\"version\":1,\"createdAtMs\":1,\"lastVerifiedAtMs\":2,\"lastIncident\":null,\"x\":\"",
       "[db-integrity] replacing a malformed database marker: the file is 70000 bytes, larger than the 65536 bytes "
       "allowed\n"},
      {"{\"version\":1,\"createdAtMs\":1,\"lastVerifiedAtMs\":2,\"x\":[[[[[[[[[[",
       "[db-integrity] replacing a malformed database marker: the JSON text is nested deeper than the 128 levels "
       "allowed\n"},
  };
  for (const auto& c : cases) {
    log.str("");
    // Only the size case ends with a quote and only the depth case ends with a bracket. The quote
    // case is padded with a's and closed with "}, which makes exactly 70000 bytes, past 65536. The
    // bracket case gets 150 more openings, 160 arrays in all inside the object, and 160 closings:
    // valid JSON 161 levels deep, past 128.
    std::string content = c.content;
    // The two bounded cases are grown to their size: one past the size bound, one past the depth.
    if (content.back() == '"') content += std::string(70000 - content.size() - 2, 'a') + "\"}";
    if (content.back() == '[') content += std::string(150, '[') + std::string(160, ']') + "}";
    dbtest::write_bytes(marker, content);
    EXPECT_FALSE(db_integrity::read_marker(marker, env));
    EXPECT_EQ(log.str().rfind(c.line, 0), 0u) << log.str();
    // A mark after a refused marker writes a new one, with both times set to the current clock and
    // no incident, rather than the refused marker's values.
    ASSERT_TRUE(db_integrity::mark_database_initialized(dir.path(), env));
    EXPECT_EQ(db_integrity::read_marker(marker, env), (DbMarker{1, clock, clock, std::nullopt}));
  }
  // A marker path that cannot be read is reported and treated as absent.
  fs::remove(marker);
  // A folder at the marker path makes the read fail with EISDIR, which is logged in the
  // os_error_text form.
  fs::create_directory(marker);
  log.str("");
  EXPECT_FALSE(db_integrity::read_marker(marker, env));
  EXPECT_EQ(log.str(), "[db-integrity] unable to read database marker: Is a directory (os error 21)\n");
}

TEST_F(MarkerFiles, FailedInstallPutsThePreviousMarkerBack) {
  ASSERT_TRUE(db_integrity::mark_database_initialized(dir.path(), env));
  auto before = dbtest::read_bytes(marker);
  // Every rename but the one into the backup fails.
  Env failing = env;
  // Renames to or from a .bak- name go through, so the old marker can be moved aside and back.
  // Every other rename, including the new marker's install, is refused.
  failing.rename = [](const fs::path& from, const fs::path& to) {
    if (to.filename().string().find(".bak-") != std::string::npos) return Env::default_rename(from, to);
    if (from.filename().string().find(".bak-") != std::string::npos) return Env::default_rename(from, to);
    return std::make_error_code(std::errc::permission_denied);
  };
  clock = 9000;
  auto r = db_integrity::write_marker(marker, db_integrity::read_marker(marker, env), std::nullopt, failing);
  ASSERT_FALSE(r);
  // When the backup is put back, only the install error is returned. The marker's bytes are
  // unchanged and no backup or temporary file is left.
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(dbtest::read_bytes(marker), before);
  EXPECT_EQ(names(), std::vector<std::string>{"viewer.db.meta"});

  // When the backup cannot be put back either, both errors are named.
  failing.rename = [](const fs::path& from, const fs::path& to) {
    if (to.filename().string().find(".bak-") != std::string::npos) return Env::default_rename(from, to);
    return std::make_error_code(std::errc::io_error);
  };
  // Now only the move into the backup works. The install and the move back both fail with EIO, and
  // the error text names each.
  r = db_integrity::write_marker(marker, std::nullopt, std::nullopt, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "unable to install database marker (Input/output error (os error 5)) and restore the previous marker "
            "(Input/output error (os error 5))");
}

TEST_F(MarkerFiles, MarkerWithoutParentFolderIsRefused) {
  // A bare file name has an empty parent path, and write_marker refuses it.
  auto r = db_integrity::write_marker("viewer.db.meta", std::nullopt, std::nullopt, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database marker has no parent directory");
}

TEST(Clock, IsMillisecondsSinceTheEpoch) {
  auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto now = db_integrity::clock_now_ms();
  // The reading is checked against one taken just before it: it must not be earlier, and it must
  // fall within 60 seconds to allow for a slow machine.
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60000u);
}

}  // namespace
