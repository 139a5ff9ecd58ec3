// The rescan's comparison of the listing with the scan index, and its reply.

#include "scan/index_changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "persistence/db_test_util.hpp"
#include "scan/commands.hpp"
#include "scan/index_page.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace scan_changes_test {

namespace fs = std::filesystem;
using scan::IndexRow;
using scan::ManifestEntry;

// The name is what follows the last slash. A path without a slash gives npos + 1, which wraps to
// 0, so the name is the whole path.
ManifestEntry listed(std::string path, std::uint64_t size, std::optional<std::int64_t> modified) {
  ManifestEntry e;
  e.name = path.substr(path.rfind('/') + 1);
  e.path = std::move(path);
  e.size = size;
  e.modified_ms = modified;
  return e;
}

IndexRow row(std::string path, std::optional<double> size, std::optional<double> modified, bool renderable,
             bool has_meta) {
  return IndexRow{std::move(path), size, modified, renderable, has_meta};
}

// What the comparison says of one listed file against the rows: "unchanged image", "unchanged
// other", "read" (no row) or "read, had row".
std::string verdict(const ManifestEntry& file, std::vector<IndexRow> rows,
                    const std::unordered_set<std::string>& reread = {}) {
  // "lost" marks a result that neither counted the file unchanged nor put exactly one file to
  // read.
  auto c = scan::compare_listing_with_index({file}, std::move(rows), reread);
  if (c.unchanged_renderable == 1) return "unchanged image";
  if (c.unchanged_other == 1) return "unchanged other";
  if (c.to_read.size() != 1) return "lost";
  return c.had_row[0] ? "read, had row" : "read";
}

TEST(ScanChanges, EachFileAgainstItsRow) {
  const auto file = listed("/lib/a/1.dcm", 9000, 1700000000123);
  struct Case {
    const char* what;
    std::vector<IndexRow> rows;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"same size and time, image with metadata",
       {row("/lib/a/1.dcm", 9000, 1700000000123, true, true)},
       "unchanged image"},
      {"same size and time, not an image", {row("/lib/a/1.dcm", 9000, 1700000000123, false, false)}, "unchanged other"},
      {"an image row without metadata text is read again",
       {row("/lib/a/1.dcm", 9000, 1700000000123, true, false)},
       "read, had row"},
      {"size changed", {row("/lib/a/1.dcm", 9001, 1700000000123, true, true)}, "read, had row"},
      {"time changed", {row("/lib/a/1.dcm", 9000, 1700000000124, true, true)}, "read, had row"},
      {"row without a time", {row("/lib/a/1.dcm", 9000, std::nullopt, true, true)}, "read, had row"},
      {"row without a size", {row("/lib/a/1.dcm", std::nullopt, 1700000000123, false, false)}, "read, had row"},
      {"no row", {row("/lib/a/10.dcm", 9000, 1700000000123, true, true)}, "read"},
  };
  // Every row shares the listed file's path except in "no row", whose row path /lib/a/10.dcm only
  // begins like /lib/a/1.dcm and so does not match.
  for (const auto& c : cases) EXPECT_EQ(verdict(file, c.rows), c.expected) << c.what;

  // No time matches only no time.
  EXPECT_EQ(verdict(listed("/lib/t.dcm", 5, std::nullopt), {row("/lib/t.dcm", 5, std::nullopt, false, false)}),
            "unchanged other");
  // A path the page asks for again, and a DICOMDIR (which has no row of its own), are read.
  EXPECT_EQ(verdict(file, {row("/lib/a/1.dcm", 9000, 1700000000123, true, true)}, {"/lib/a/1.dcm"}), "read, had row");
  // Spelled DicomDir, not in capitals, it is still read, with its row noted, although size and
  // time match.
  EXPECT_EQ(verdict(listed("/lib/DicomDir", 5, 1), {row("/lib/DicomDir", 5, 1, false, false)}), "read, had row");
}

TEST(ScanChanges, GoneRowsAndListingOrderAndDuplicates) {
  // Four entries with c.dcm listed twice. Of the rows, z-gone and b-gone lie on no listed path.
  std::vector<ManifestEntry> listing{listed("/lib/c.dcm", 3, 3), listed("/lib/a.dcm", 1, 1), listed("/lib/c.dcm", 3, 3),
                                     listed("/lib/b-new.dcm", 2, 2)};
  std::vector<IndexRow> rows{row("/lib/z-gone.dcm", 1, 1, true, true), row("/lib/c.dcm", 3, 3, true, true),
                             row("/lib/a.dcm", 1, 1, false, false), row("/lib/b-gone.dcm", 1, 1, false, false)};
  auto c = scan::compare_listing_with_index(listing, rows, {});
  // The duplicate c.dcm is counted once, so four entries give 3 listed. c matches an image row, a
  // matches a non-image row, and only b-new has no row.
  EXPECT_EQ(c.listed, 3u);
  EXPECT_EQ(c.unchanged_renderable, 1u);
  EXPECT_EQ(c.unchanged_other, 1u);
  ASSERT_EQ(c.to_read.size(), 1u);
  EXPECT_EQ(c.to_read[0].path, "/lib/b-new.dcm");
  // Gone paths come back sorted, b-gone before z-gone, although the rows held them the other way
  // round.
  EXPECT_EQ(c.gone, (std::vector<std::string>{"/lib/b-gone.dcm", "/lib/z-gone.dcm"}));
}

// The reply read back as the page reads it.
struct Reply {
  std::uint32_t listed = 0, unchanged_renderable = 0, unchanged_other = 0;
  std::vector<std::string> roots;
  std::map<std::string, std::uint8_t> to_read;  // path -> flags
  std::vector<std::string> gone;
};

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The reply starts with a 32-byte header. It holds "QSD1", the three counts, the gone count, the
// gone section's byte size and the listing section's byte size; bytes 28 to 31 are not read. The
// listing section and then the gone section follow, and the size check ties the three together.
Reply read_reply(const std::vector<std::uint8_t>& b) {
  Reply r;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "QSD1");
  r.listed = u32(b, 4);
  r.unchanged_renderable = u32(b, 8);
  r.unchanged_other = u32(b, 12);
  const std::uint32_t gone = u32(b, 16), gone_bytes = u32(b, 20), listing_bytes = u32(b, 24);
  EXPECT_EQ(b.size(), 32u + listing_bytes + gone_bytes);
  const std::size_t base = 32;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + base), 4), "QSM1");
  // The listing section opens with "QSM1", the entry count and the root count. Roots start 16
  // bytes in, each as a u32 length and its bytes.
  const std::uint32_t n = u32(b, base + 4), root_count = u32(b, base + 8);
  std::size_t at = base + 16;
  for (std::uint32_t i = 0; i < root_count; ++i) {
    std::uint32_t len = u32(b, at);
    r.roots.emplace_back(reinterpret_cast<const char*>(b.data() + at + 4), len);
    at += 4 + len;
  }
  // Rounds the offset from the section start up to a multiple of 8: roots ending 37 bytes in move
  // it to 40, and 40 stays 40.
  at = base + ((at - base + 7) & ~std::size_t{7});
  // Twenty bytes per entry are passed over unread. Next come one flag byte per entry, then the
  // entries' NUL-terminated paths in the same order.
  const std::size_t flags_at = at + 20 * n;
  std::size_t p = flags_at + n;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string path(reinterpret_cast<const char*>(b.data() + p));
    r.to_read[path] = b[flags_at + i];
    p += path.size() + 1;
  }
  // The gone section starts right after the listing section, as NUL-terminated paths.
  p = base + listing_bytes;
  for (std::uint32_t i = 0; i < gone; ++i) {
    r.gone.emplace_back(reinterpret_cast<const char*>(b.data() + p));
    p += r.gone.back().size() + 1;
  }
  return r;
}

// Each test gets a library folder under a granted temporary root and a fresh scan-index database
// loaded under kScanIndexDatabase. A second raw handle on the same file writes rows directly.
struct ScanChangesLibrary : ::testing::Test {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  persistence::LoadedDatabases databases;
  fs::path root;
  std::unique_ptr<dbtest::RawDb> raw;

  void SetUp() override {
    root = fs::canonical(tmp.path()) / "library";
    fs::create_directories(root / "s1");
    app.data_dir = fs::canonical(tmp.path()) / "appdata";
    app.grants.insert(fs::canonical(tmp.path()));
    fs::create_directories(app.data_dir);
    auto file = app.data_dir / "viewer.db";
    ASSERT_EQ(dbtest::make_library_db(file), "");
    auto db = persistence::Database::open(file);
    ASSERT_TRUE(db);
    databases.insert(scan::kScanIndexDatabase, *db);
    raw = std::make_unique<dbtest::RawDb>(file);
  }

  // A file of `size` bytes and the row the page would have written for it, `renderable` or not.
  void file_with_row(const std::string& rel, std::size_t size, bool renderable, const std::string& root_text) {
    // The row takes its time from stat of the written file through modified_ms_of. It matches what
    // the listing sees unless the file changes afterwards.
    auto p = root / rel;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    auto ms = *scan::modified_ms_of(st);
    add_row(p.string(), size, std::to_string(ms), renderable, root_text);
  }
  // Values go in column order: path, root text, size, modified time, version, renderable with its
  // metadata ('{}' or NULL), and a final 1. The modified time is pasted in as unquoted SQL text.
  void add_row(const std::string& path, std::size_t size, const std::string& modified, bool renderable,
               const std::string& root_text, int version = 1) {
    ASSERT_EQ(raw->exec("INSERT INTO desktop_scan_cache VALUES ('" + path + "', '" + root_text + "', " +
                        std::to_string(size) + ", " + modified + ", " + std::to_string(version) + ", " +
                        (renderable ? "1, '{}'" : "0, NULL") + ", 1)"),
              "");
  }

  Result<Reply> changes(const std::vector<std::string>& roots, const std::vector<std::string>& reread = {}) {
    auto r = scan::read_scan_changes(roots, 20, reread, allowed, app, &databases);
    if (!r) return fail(r.error());
    return read_reply(*r);
  }
};

TEST_F(ScanChangesLibrary, UnchangedFilesCostNoEntryAndChangesAreNamed) {
  const std::string lib = root.string();
  file_with_row("s1/kept.dcm", 100, true, lib);
  file_with_row("s1/other.bin", 50, false, lib);
  file_with_row("s1/grown.dcm", 100, true, lib);
  // Appending four bytes makes grown.dcm's size differ from its row, so it is read with the
  // had-row flag.
  std::ofstream(root / "s1" / "grown.dcm", std::ios::app) << "more";
  std::ofstream(root / "s1" / "new.dcm") << "new";
  add_row(lib + "/s1/gone.dcm", 10, "1", true, lib);
  // Rows of another root and of another scanner version are not this scan's.
  add_row("/elsewhere/x.dcm", 10, "1", true, "/elsewhere");
  // This file is not on disk, yet its version-2 row is not counted as gone.
  add_row(lib + "/s1/old-version.dcm", 10, "1", true, lib, 2);

  auto r = changes({lib});
  ASSERT_TRUE(r) << r.error();
  // Four files are on disk: kept, other, grown and new. The gone row and the rows of another root
  // or version add nothing to the count.
  EXPECT_EQ(r->listed, 4u);
  EXPECT_EQ(r->unchanged_renderable, 1u);
  EXPECT_EQ(r->unchanged_other, 1u);
  EXPECT_EQ(r->to_read, (std::map<std::string, std::uint8_t>{{lib + "/s1/grown.dcm", scan::kChangedFileHadRow},
                                                             {lib + "/s1/new.dcm", 0}}));
  EXPECT_EQ(r->gone, (std::vector<std::string>{lib + "/s1/gone.dcm"}));
  EXPECT_EQ(r->roots, (std::vector<std::string>{lib}));

  // The page's rows it could not take are read again.
  auto again = changes({lib}, {lib + "/s1/kept.dcm"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->unchanged_renderable, 0u);
  EXPECT_EQ(again->to_read.count(lib + "/s1/kept.dcm"), 1u);
}

// The scan is asked for the link. Rows stored under either spelling of the root match files on
// disk, and the gone row keeps the spelling it was stored with. The reply names the canonical
// root.
TEST_F(ScanChangesLibrary, RowsUnderTheLinkedRootAndTheCanonicalRootBothCount) {
  const std::string lib = root.string();
  const auto link = fs::canonical(tmp.path()) / "link";
  fs::create_directory_symlink(root, link);
  file_with_row("s1/canonical.dcm", 10, true, lib);
  file_with_row("s1/linked.dcm", 10, true, link.string());
  add_row(link.string() + "/s1/gone.dcm", 10, "1", false, link.string());
  auto r = changes({link.string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->unchanged_renderable, 2u);
  EXPECT_TRUE(r->to_read.empty());
  EXPECT_EQ(r->gone, (std::vector<std::string>{link.string() + "/s1/gone.dcm"}));
  EXPECT_EQ(r->roots, (std::vector<std::string>{lib}));
}

TEST_F(ScanChangesLibrary, RefusedRootOrNoDatabaseFails) {
  auto outside = changes({"/"});
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("outside granted scope"), std::string::npos) << outside.error();
  // With the root now inside scope, only the missing index is left to fail on.
  databases.remove(scan::kScanIndexDatabase);
  auto unloaded = changes({root.string()});
  ASSERT_FALSE(unloaded);
  EXPECT_NE(unloaded.error().find("scan index is not loaded"), std::string::npos) << unloaded.error();
}

// A page of the index as the page reads it.
struct IndexPage {
  std::uint32_t scanned = 0;
  // The last path scanned, which the next page passes as its start; it may name a row the page
  // does not return.
  std::string last;
  std::vector<std::string> paths;
  std::vector<double> sizes;
  nlohmann::json metas;
};

// A page starts with a 32-byte header: "QSI1", rows scanned, row count, and the byte sizes of the
// last path, the paths and the metadata. One double size per row follows, then the last path, the
// NUL-terminated paths, and one JSON array of metadata.
IndexPage read_page(const std::vector<std::uint8_t>& b) {
  IndexPage p;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 4), "QSI1");
  p.scanned = u32(b, 4);
  const std::uint32_t n = u32(b, 8), last = u32(b, 12), paths = u32(b, 16), metas = u32(b, 20);
  EXPECT_EQ(b.size(), 32u + 8u * n + last + paths + metas);
  for (std::uint32_t i = 0; i < n; ++i) {
    double v;
    std::memcpy(&v, b.data() + 32 + 8 * i, 8);
    p.sizes.push_back(v);
  }
  std::size_t at = 32 + 8 * std::size_t{n};
  p.last.assign(reinterpret_cast<const char*>(b.data() + at), last);
  at += last;
  for (std::uint32_t i = 0; i < n; ++i) {
    p.paths.emplace_back(reinterpret_cast<const char*>(b.data() + at));
    at += p.paths.back().size() + 1;
  }
  p.metas = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(b.data() + at), metas));
  return p;
}

TEST_F(ScanChangesLibrary, IndexPagesGiveImageRowsWithTheirMetadataInPathOrder) {
  // Columns are as in add_row. c.dcm has empty metadata, d.dcm has no time, e.dcm has version 2,
  // and f.dcm lies under another root.
  ASSERT_EQ(raw->exec("INSERT INTO desktop_scan_cache VALUES "
                      "('/lib/a.dcm', '/lib', 10, 1, 1, 1, '{\"studyInstanceUid\":\"1.2\",\"x\":\"a,]\"}', 1), "
                      "('/lib/b.bin', '/lib', 20, 1, 1, 0, NULL, 1), "
                      "('/lib/c.dcm', '/lib', 30, 1, 1, 1, '', 1), "
                      "('/lib/d.dcm', '/lib', 40, NULL, 1, 1, '{\"studyInstanceUid\":\"1.3\"}', 1), "
                      "('/lib/e.dcm', '/lib', 50, 1, 2, 1, '{}', 1), "
                      "('/other/f.dcm', '/other', 60, 1, 1, 1, '{}', 1)"),
            "");
  auto lease = databases.find(scan::kScanIndexDatabase)->acquire_isolated();
  ASSERT_TRUE(lease);
  auto page = [&](const std::string& after, std::size_t limit) {
    auto r = scan::read_scan_index_page((*lease)->handle(), {"/lib"}, after, limit);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? read_page(*r) : IndexPage{};
  };
  // A limit of 2 scans a.dcm and b.bin but returns only a.dcm, because b.bin is not renderable;
  // last still names b.bin.
  auto first = page("", 2);
  EXPECT_EQ(first.scanned, 2u);
  EXPECT_EQ(first.last, "/lib/b.bin");
  EXPECT_EQ(first.paths, (std::vector<std::string>{"/lib/a.dcm"}));
  EXPECT_EQ(first.sizes, (std::vector<double>{10}));
  // The metadata holding ",]" inside a string value still comes back as one whole object in the
  // array.
  EXPECT_EQ(first.metas, nlohmann::json::parse(R"([{"studyInstanceUid":"1.2","x":"a,]"}])"));
  // This page scans c.dcm and d.dcm. c.dcm, with empty metadata, is left out, while d.dcm is
  // returned although it has no time.
  auto second = page(first.last, 2);
  EXPECT_EQ(second.scanned, 2u);
  EXPECT_EQ(second.paths, (std::vector<std::string>{"/lib/d.dcm"}));
  EXPECT_EQ(second.metas, nlohmann::json::parse(R"([{"studyInstanceUid":"1.3"}])"));
  // Nothing is scanned past d.dcm: neither e.dcm's other version nor the other root's row is
  // reached.
  auto end = page(second.last, 2);
  EXPECT_EQ(end.scanned, 0u);
  EXPECT_TRUE(end.metas.empty());
  // The limit is held to 1..5000, as the data layer's page read holds it.
  EXPECT_EQ(page("", 0).scanned, 1u);
}

// A page costs the rows it gives, not the whole index: the work SQLite does for a page of ten rows
// (counted in its virtual machine's steps) stays the same when the index holds ten times the rows.
TEST_F(ScanChangesLibrary, AnIndexPageReadsOnlyItsOwnRows) {
  // The page read runs on the lease's own handle, so the progress handler counts only its work and
  // not the raw handle's inserts.
  auto lease = databases.find(scan::kScanIndexDatabase)->acquire_isolated();
  ASSERT_TRUE(lease);
  sqlite3* db = (*lease)->handle();
  // Refills the table with rows named /lib/000001.dcm upward. The six-digit padding makes text
  // order equal number order, so the page after 000100 starts at 000101.
  auto steps_for_page = [&](int rows) {
    EXPECT_EQ(raw->exec("DELETE FROM desktop_scan_cache"), "");
    EXPECT_EQ(
        raw->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                  ") INSERT INTO desktop_scan_cache SELECT printf('/lib/%06d.dcm', i), '/lib', 10, 1, 1, 1, "
                  "'{}', 1 FROM n"),
        "");
    std::uint64_t steps = 0;
    // With N = 1, SQLite calls the handler about once per virtual-machine instruction. Returning 0
    // lets the statement go on, so the count measures the work done.
    sqlite3_progress_handler(
        db, 1,
        [](void* count) {
          ++*static_cast<std::uint64_t*>(count);
          return 0;
        },
        &steps);
    auto r = scan::read_scan_index_page(db, {"/lib"}, "/lib/000100.dcm", 10);
    // Cleared before returning, because the handler holds a pointer to the local steps, which dies
    // with this call.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(read_page(*r).paths.front(), "/lib/000101.dcm");
    }
    return steps;
  };
  const auto small = steps_for_page(500);
  const auto large = steps_for_page(5000);
  EXPECT_GT(small, 0u);
  // A page that read the whole index would take about ten times the steps at 5000 rows. Staying
  // under twice leaves room for only small growth.
  EXPECT_LT(large, 2 * small) << "a page over 500 rows took " << small << " steps, over 5000 rows " << large;
}

}  // namespace scan_changes_test
