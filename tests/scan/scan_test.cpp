// The header read and the two folder listings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/os_error.hpp"
#include "common/path_bytes.hpp"
#include "path_util/beneath.hpp"
#include "scan/commands.hpp"
#include "scan/header_read.hpp"
#include "scan/manifest.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders, then writes exactly size copies of fill in binary mode; a
// size of zero leaves an empty file, which the wide tree relies on for every top folder whose
// index is a multiple of seven.
void write(const fs::path& p, std::size_t size, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

// Shared fixture: the allowed scope starts empty and app.data_dir points at root/appdata, where
// the managed-library tests create their library.
struct ScanEnv {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  fs::path root;
  ScanEnv() {
    // The temp folder is canonicalised so paths built from root compare equal to the resolved
    // paths the scan reports and the scope checks.
    root = fs::canonical(tmp.path());
    app.data_dir = root / "appdata";
  }
};

// Records a test failure with the error text when the call failed and returns a null JSON value,
// so later checks on the listing fail rather than dereference an empty result.
nlohmann::json parse(const Result<std::string>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

// Keeps the listing's order, so comparing these vectors checks the sort as well as the set of
// files.
std::vector<std::string> paths_of(const nlohmann::json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e["path"].get<std::string>());
  return out;
}

// Worked cases: a 1000-byte file under a 65536 cap comes back whole; the 300000-byte file with a
// 1000000 cap yields 262144 bytes, so the read never exceeds 262144 whatever is asked; a cap of
// zero returns an empty success, even for a FIFO that the next test shows is otherwise refused.
TEST(ScanHeader, ReadsAtMostTheCapAndNothingForZero) {
  ScanEnv env;
  env.allowed.add_root(env.root);
  write(env.root / "small.dcm", 1000, 'a');
  write(env.root / "big.bin", 300000, 'b');
  ASSERT_EQ(::mkfifo((env.root / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::size_t max_bytes;
    std::size_t expected;
  };
  for (const auto& c : std::vector<Case>{{"small.dcm", 65536, 1000},
                                         {"big.bin", 1000000, 262144},
                                         {"big.bin", 65536, 65536},
                                         {"small.dcm", 0, 0},
                                         {"pipe", 0, 0}}) {
    auto r = scan::read_scan_header((env.root / c.file).string(), c.max_bytes, env.allowed, env.app);
    ASSERT_TRUE(r) << c.file << ": " << r.error().message;
    EXPECT_EQ(r->size(), c.expected) << c.file << " " << c.max_bytes;
    // The first byte shows which file's contents were returned, since sizes alone cannot tell the
    // two files apart.
    if (!r->empty()) {
      EXPECT_EQ((*r)[0], c.file == "big.bin" ? 'b' : 'a');
    }
  }
}

// Only lib is in scope here, so other/x.dcm is outside it while lib/sub, lib/missing.dcm and
// lib/pipe are inside but not readable files.
TEST(ScanHeader, RefusesOutsideScopeDirectoriesAndSpecialFiles) {
  ScanEnv env;
  fs::create_directories(env.root / "lib/sub");
  write(env.root / "other/x.dcm", 10);
  env.allowed.add_root(env.root / "lib");
  ASSERT_EQ(::mkfifo((env.root / "lib/pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message_start;
  };
  auto start = std::chrono::steady_clock::now();
  // The scope and access messages name only the last path component, and the missing file's
  // message goes on with the OS error text, so each case checks only a prefix: rfind(prefix, 0) ==
  // 0 means the message starts with it.
  for (const auto& c : std::vector<Case>{
           {(env.root / "other/x.dcm").string(), "scan-header: path is outside allowed scope: x.dcm"},
           {(env.root / "lib/missing.dcm").string(), "scan-header: failed to access missing.dcm: "},
           {(env.root / "lib/sub").string(), "Failed to read scan header: Is a directory"},
           {(env.root / "lib/pipe").string(), "Failed to open DICOM file: not a regular file"},
       }) {
    auto r = scan::read_scan_header(c.path, 65536, env.allowed, env.app);
    ASSERT_FALSE(r) << c.path;
    // All four failures report the same stage, whichever check refused them.
    EXPECT_EQ(r.error().stage, "scan-header");
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
  }
  // Opening a FIFO for reading with no writer blocks, so a read that opened the pipe would show up
  // here as a long stall rather than an error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a FIFO stalled the read";
}

TEST(ScanHeader, ALinkSwappedIntoTheResolvedPathIsRefused) {
  // The page's path is resolved first and opened after; whatever is swapped in meanwhile, the open
  // takes no link on the way, so it never reads a file outside the root.
  ScanEnv env;
  fs::path lib = env.root / "lib";
  write(env.root / "outside/secret.dcm", 100, 's');
  write(lib / "sub/secret.dcm", 100, 'a');
  write(lib / "inside/x.dcm", 10, 'i');
  env.allowed.add_root(lib);
  // All three swapped paths must fail with the same ELOOP text, the error an open that refuses
  // links along the way reports.
  const std::string loop_text = "Failed to open DICOM file: " + os_error_text(ELOOP);
  // The folder resolved as lib/sub is now a link to a folder outside; the file as lib/file.dcm is
  // now a link to a file outside; lib/inside is now a link to a folder inside the root.
  fs::remove_all(lib / "sub");
  // Each of the three links replaces a real folder or file after the fact, so a read that followed
  // links would reach outside content or the renamed inside folder.
  fs::create_symlink(env.root / "outside", lib / "sub");
  fs::create_symlink(env.root / "outside/secret.dcm", lib / "file.dcm");
  fs::rename(lib / "inside", lib / "real-inside");
  fs::create_symlink(lib / "real-inside", lib / "inside");
  for (const auto& resolved : {lib / "sub/secret.dcm", lib / "file.dcm", lib / "inside/x.dcm"}) {
    // read_header_beneath takes the root and a path as if already resolved, so it meets the links
    // swapped in afterwards; even lib/inside, whose link leads back inside the root, is refused,
    // because the link itself is refused.
    auto r = scan::read_header_beneath(lib, resolved, 65536);
    ASSERT_FALSE(r) << resolved << " read " << r->size() << " bytes";
    EXPECT_EQ(r.error().stage, "scan-header");
    EXPECT_EQ(r.error().message, loop_text) << resolved;
  }
  // A path the page names through a link resolves to where it leads: inside the root it is read
  // there, outside it is refused by the scope, both as before.
  auto inside = scan::read_scan_header((lib / "inside/x.dcm").string(), 65536, env.allowed, env.app);
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(std::string(inside->begin(), inside->end()), std::string(10, 'i'));
  auto outside = scan::read_scan_header((lib / "sub/secret.dcm").string(), 65536, env.allowed, env.app);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message.rfind("scan-header: path is outside allowed scope", 0), 0u)
      << outside.error().message;
}

// The grant goes into app.grants, not into the allowed scope; a listing is what adds the root to
// the scope. The links, the pipe and the dotfile give the walk entries it must skip or keep.
struct Tree {
  ScanEnv env;
  fs::path lib;
  Tree() {
    lib = env.root / "lib";
    write(lib / "a.dcm", 3);
    write(lib / ".hidden", 4);
    write(lib / "noext", 5);
    write(lib / "b/x", 6);
    write(lib / "b-c/x", 7);
    write(lib / "b/deep/y", 8);
    write(env.root / "outside/z", 9);
    fs::create_symlink(env.root / "outside", lib / "linkdir");
    fs::create_symlink(env.root / "outside/z", lib / "linkfile");
    ::mkfifo((lib / "pipe").c_str(), 0600);
    env.app.grants.insert(lib);
  }
};

// Only the six regular files appear: both links and the pipe are left out.
TEST(ScanManifest, ListsRegularFilesSortedByBytesWithoutFollowingLinks) {
  Tree t;
  auto text = scan::read_scan_manifest({t.lib.string()}, 20, t.env.allowed, t.env.app);
  auto listing = parse(text);
  std::string L = t.lib.string();
  // The raw text is checked as well as the parsed form: keys come in the order path, name,
  // rootPath, size, modifiedMs, with no whitespace between them.
  EXPECT_EQ(text->rfind("[{\"path\":\"" + L + "/.hidden\",\"name\":\".hidden\",\"rootPath\":\"" + L +
                            "\",\"size\":4,\"modifiedMs\":",
                        0),
            0u)
      << *text;
  // Sorted by bytes: '.' (0x2E) sorts before 'a', and '-' (0x2D) before '/' (0x2F), so b-c/x comes
  // before b/deep/y and b/x.
  EXPECT_EQ(paths_of(listing), (std::vector<std::string>{L + "/.hidden", L + "/a.dcm", L + "/b-c/x", L + "/b/deep/y",
                                                         L + "/b/x", L + "/noext"}));
  const auto& first = listing[0];
  EXPECT_EQ(first["name"], ".hidden");
  EXPECT_EQ(first["rootPath"], L);
  EXPECT_EQ(first["size"], 4);
  EXPECT_TRUE(first["modifiedMs"].is_number_integer());
  // Listing a granted root authorises it, so header reads of its files pass the scope check
  // afterwards.
  EXPECT_TRUE(t.env.allowed.is_within_scope(t.lib / "a.dcm"));
}

TEST(ScanManifest, DepthLimitsTheWalk) {
  Tree t;
  std::string L = t.lib.string();
  // A folder at the depth limit is never opened: an unreadable one there does not fail the walk.
  fs::create_directories(t.lib / "b/deep/locked");
  // With no permissions the folder cannot be opened, so the walk only succeeds if it never tries.
  fs::permissions(t.lib / "b/deep/locked", fs::perms::none);
  // Depth 0 lists only files directly in the root; depth 1 adds b/x and b-c/x for 5 files but not
  // b/deep/y.
  EXPECT_EQ(paths_of(parse(scan::read_scan_manifest({L}, 0, t.env.allowed, t.env.app))),
            (std::vector<std::string>{L + "/.hidden", L + "/a.dcm", L + "/noext"}));
  EXPECT_EQ(parse(scan::read_scan_manifest({L}, 1, t.env.allowed, t.env.app)).size(), 5u);
  // Permissions are restored so the temp folder can be removed afterwards.
  fs::permissions(t.lib / "b/deep/locked", fs::perms::owner_all);
}

TEST(ScanManifest, RootsAreCheckedAgainstTheRunTimeGrants) {
  Tree t;
  fs::create_directories(t.env.root / "appdata/reports");
  // The first root is granted and the second is not, so the call fails on the second and the
  // message shows only its last component.
  auto refused = scan::read_scan_manifest({t.lib.string(), (t.env.root / "appdata/reports").string()}, 20,
                                          t.env.allowed, t.env.app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "scan-manifest: path is outside granted scope: reports");
  EXPECT_TRUE(t.env.allowed.is_within_scope(t.lib)) << "the scan keeps roots authorised before the refusal";

  // A relative root is refused before any grant check, again naming only its last component.
  auto missing = scan::read_scan_manifest({"relative/dir"}, 20, t.env.allowed, t.env.app);
  EXPECT_EQ(missing.error(), "scan-manifest: path must be absolute: dir");
  AllowedPaths import_allowed;
  // No roots means an empty JSON array from both listings, not an error.
  EXPECT_EQ(parse(scan::read_scan_manifest({}, 20, t.env.allowed, t.env.app)), nlohmann::json::array());
  EXPECT_EQ(parse(scan::read_import_manifest({}, 20, import_allowed, t.env.app)), nlohmann::json::array());
}

TEST(ScanManifest, TheManagedLibraryIsListedLikeAGrantedRootAndNothingElseOfTheDataFolder) {
  ScanEnv env;
  auto data = env.root / "appdata";
  // Creates appdata/library, the folder listed next without any grant in app.grants.
  ASSERT_TRUE(scan::ensure_managed_library(data));
  auto library = data / "library";
  write(library / "s/r/1.dcm", 12);
  write(library / "s/r/2.dcm", 13);
  // viewer.db sits in the data folder and libraryx is a sibling whose name starts like the
  // library's; neither may appear in the library's listing.
  write(data / "viewer.db", 5);
  write(data / "libraryx/3.dcm", 3);

  auto listing = parse(scan::read_scan_manifest({library.string()}, 20, env.allowed, env.app));
  ASSERT_EQ(paths_of(listing),
            (std::vector<std::string>{library.string() + "/s/r/1.dcm", library.string() + "/s/r/2.dcm"}));
  EXPECT_EQ(listing[0]["rootPath"], library.string());
  EXPECT_EQ(listing[0]["size"], 12);
  EXPECT_TRUE(listing[0]["modifiedMs"].is_number_integer());
  EXPECT_TRUE(env.allowed.is_within_scope(library / "s/r/1.dcm"));
  // A subfolder of the library is accepted as a root too and lists the two files below it.
  EXPECT_EQ(parse(scan::read_scan_manifest({(library / "s").string()}, 20, env.allowed, env.app)).size(), 2u)
      << "a folder inside the library is the library's too";

  // The data folder itself and a sibling whose name only begins like the library's are refused.
  struct Case {
    fs::path root;
    std::string shown;
  };
  fs::create_symlink(data, env.root / "datalink");
  // Each case uses a fresh scope, so the empty roots() check shows that a refusal authorises
  // nothing.
  for (const auto& c : std::vector<Case>{{data, "appdata"}, {data / "libraryx", "libraryx"}}) {
    AllowedPaths allowed;
    auto r = scan::read_scan_manifest({c.root.string()}, 20, allowed, env.app);
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error(), "scan-manifest: path is outside granted scope: " + c.shown);
    EXPECT_TRUE(allowed.roots().empty());
  }
  // A link into the library resolves to the library itself, which is what is listed.
  auto through_link =
      parse(scan::read_scan_manifest({(env.root / "datalink/library").string()}, 20, env.allowed, env.app));
  EXPECT_EQ(through_link[0]["rootPath"], library.string());

  // Imports copy into the library; they never list it as a source.
  AllowedPaths import_allowed;
  // The import listing refuses the managed library as a root even though the scan listing accepts
  // it.
  auto import = scan::read_import_manifest({library.string()}, 20, import_allowed, env.app);
  ASSERT_FALSE(import);
  EXPECT_EQ(import.error(), "scan-manifest: path is outside granted scope: library");
  EXPECT_TRUE(import_allowed.roots().empty()) << "a failed import adds no root";
}

TEST(ScanManifest, TheManagedLibraryIsListedWithoutTheFoldersThePagesWalkPassesOver) {
  ScanEnv env;
  auto data = env.root / "appdata";
  ASSERT_TRUE(scan::ensure_managed_library(data));
  auto library = data / "library";
  std::string L = library.string();
  // Folders of every name on the page's list, in any case, at the top and further down, and
  // folders whose names only resemble them.
  for (const char* skipped : {"__MACOSX", "__macosx", "Viewer.app", "s/r/Tool.APP", "$RECYCLE.BIN", "catapult", "DDV",
                              "libraries", "Reviewer", "System Volume Information", "s/__MACOSX/deeper"}) {
    write(library / skipped / "x.dcm", 1);
  }
  for (const char* kept : {"s/r/1.dcm", "s/r/app/2.dcm", "s/r/apps.d/3.dcm", "s/r/.app/4.dcm", "s/r/__macosx2/5.dcm",
                           "s/r/library/6.dcm", "__MACOSX.txt"}) {
    write(library / kept, 1);
  }
  // Byte order again: '_' (0x5F) sorts before 's', and inside s/r '.' < '1' < '_' < 'a', giving
  // .app, 1.dcm, __macosx2, app, apps.d, library.
  const std::vector<std::string> expected{L + "/__MACOSX.txt",        L + "/s/r/.app/4.dcm", L + "/s/r/1.dcm",
                                          L + "/s/r/__macosx2/5.dcm", L + "/s/r/app/2.dcm",  L + "/s/r/apps.d/3.dcm",
                                          L + "/s/r/library/6.dcm"};
  // A folder named ".app" ends in ".app" too, as the page's walk reads the rule.
  std::vector<std::string> walk_kept(expected);
  // Index 1 is s/r/.app/4.dcm, which the walk drops because a folder named ".app" ends in ".app".
  walk_kept.erase(walk_kept.begin() + 1);
  EXPECT_EQ(paths_of(parse(scan::read_scan_manifest({L}, 20, env.allowed, env.app))), walk_kept);
  auto packed = scan::read_scan_manifest_packed({L}, 20, env.allowed, env.app);
  ASSERT_TRUE(packed) << packed.error();
  std::uint32_t count = 0;
  // The packed form starts with a 4-byte tag, then the entry count as a host-order u32 at offset
  // 4, which is what unpack below also reads.
  std::memcpy(&count, packed->data() + 4, 4);
  EXPECT_EQ(count, walk_kept.size()) << "the packed listing skips the same folders";

  // A folder the user granted is listed whole, as the listing has always listed it.
  auto granted = env.root / "granted";
  fs::create_directories(granted);
  fs::copy(library, granted / "copy", fs::copy_options::recursive);
  env.app.grants.insert(granted);
  // The skip rule applies only to the managed library: the copied tree holds 11 skipped plus 7
  // kept files, and all 18 are listed.
  EXPECT_EQ(parse(scan::read_scan_manifest({granted.string()}, 20, env.allowed, env.app)).size(), 18u);
}

TEST(ScanManifest, FileRootsAndNamesThatAreNotUtf8) {
  ScanEnv env;
  auto dropped = env.root / "drop.dcm";
  write(dropped, 11);
  // 0xFF never appears in valid UTF-8, so this name cannot be decoded.
  std::string bad_name = std::string("bad\xff") + "name";
  write(env.root / "dir" / bad_name, 2);
  env.app.grants.insert(env.root);
  AllowedPaths allowed;
  // One file root and one folder root; the folder's file sorts first because "dir" < "drop.dcm"
  // ('i' < 'r').
  auto listing =
      parse(scan::read_import_manifest({dropped.string(), (env.root / "dir").string()}, 20, allowed, env.app));
  ASSERT_EQ(listing.size(), 2u);
  // The invalid byte is shown as U+FFFD, whose UTF-8 bytes are EF BF BD, so the display path
  // differs from the real one.
  EXPECT_EQ(listing[0]["path"], (env.root / "dir").string() + "/bad\xEF\xBF\xBDname");
  EXPECT_EQ(listing[0]["name"], listing[0]["path"]) << "an undecodable name is shown as the whole path";
  // The bytes go along, so the page can name the very file again; a UTF-8 path carries none.
  EXPECT_EQ(listing[0]["pathBytes"], path_bytes::to_hex((env.root / "dir" / bad_name).string()));
  // from_json turns the hex back into the exact original bytes.
  EXPECT_EQ(path_bytes::from_json({{"pathBytes", listing[0]["pathBytes"]}}), (env.root / "dir" / bad_name).string());
  EXPECT_FALSE(listing[1].contains("pathBytes"));
  auto header =
      scan::read_scan_header(*path_bytes::from_json({{"pathBytes", listing[0]["pathBytes"]}}), 100, allowed, env.app);
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->size(), 2u);
  EXPECT_FALSE(scan::read_scan_header(listing[0]["path"].get<std::string>(), 100, allowed, env.app))
      << "the display text names no file";
  EXPECT_EQ(listing[1]["path"], dropped.string());
  EXPECT_EQ(listing[1]["rootPath"], dropped.string());
  // A file root authorises that file alone; a sibling path under the same folder stays outside the
  // scope.
  EXPECT_TRUE(allowed.is_within_scope(dropped));
  EXPECT_FALSE(allowed.is_within_scope(env.root / "other"));
}

TEST(ScanManifest, TimesBefore1970AreNull) {
  ScanEnv env;
  write(env.root / "old", 1);
  // Both access and modification times are set to 100 seconds before the epoch.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (env.root / "old").c_str(), times, 0), 0);
  env.app.grants.insert(env.root);
  // Depth 0 is enough, since the file sits directly in the root.
  auto listing = parse(scan::read_scan_manifest({env.root.string()}, 0, env.allowed, env.app));
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(listing[0]["modifiedMs"].is_null());
}

// Reads the packed listing back into the JSON form's shape.
nlohmann::json unpack(const std::vector<std::uint8_t>& b) {
  // Both readers copy with memcpy, so values are read in host byte order with no alignment
  // requirement.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto f64 = [&](std::size_t at) {
    double v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QSM1");
  // Header: a 4-byte tag, then the entry count n, the root count r and the byte length p of the
  // path block, each a u32; the root strings start at offset 16.
  std::size_t n = u32(4), r = u32(8), p = u32(12), at = 16;
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < r; ++i) {
    std::size_t len = u32(at);
    // Each root is a u32 length followed by that many bytes, with no terminator.
    roots.emplace_back(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 4 + len));
    at += 4 + len;
  }
  // Rounds up to a multiple of 8, e.g. one 5-byte root ends at 16 + 4 + 5 = 25, so the columns
  // start at 32.
  at = (at + 7) / 8 * 8;
  // Columns in order: n f64 sizes, n f64 times, n u32 root indexes, n flag bytes, then the p-byte
  // block of NUL-terminated paths.
  std::size_t sizes = at, times = sizes + 8 * n, root_of = times + 8 * n, flags = root_of + 4 * n, paths = flags + n;
  // The buffer must end exactly where the path block does, with no trailing bytes.
  EXPECT_EQ(b.size(), paths + p);
  auto out = nlohmann::json::array();
  std::size_t cursor = paths;
  for (std::size_t i = 0; i < n; ++i) {
    // Each path runs up to its NUL, and the cursor steps past that NUL to the next path.
    std::string path(reinterpret_cast<const char*>(b.data() + cursor));
    cursor += path.size() + 1;
    double t = f64(times + 8 * i);
    // Flag bit 1 marks an undecodable name, shown as the whole path as in the JSON form; otherwise
    // the name is the text after the last '/'. A NaN time stands for the null modifiedMs of
    // pre-1970 files.
    out.push_back({{"path", path},
                   {"name", b[flags + i] & 1 ? path : path.substr(path.rfind('/') + 1)},
                   {"rootPath", roots.at(u32(root_of + 4 * i))},
                   {"size", static_cast<std::uint64_t>(f64(sizes + 8 * i))},
                   {"modifiedMs", std::isnan(t) ? nlohmann::json() : nlohmann::json(static_cast<std::int64_t>(t))}});
  }
  // Every path in the block must be consumed, which checks p against the n entries.
  EXPECT_EQ(cursor, b.size());
  return out;
}

TEST(ScanManifest, ThePackedListingHoldsWhatTheJsonListingHolds) {
  ScanEnv env;
  write(env.root / "lib/a/1.dcm", 10);
  write(env.root / "lib/b/2.dcm", 20);
  write(env.root / "lib" / (std::string("bad\xff") + "name"), 3);
  write(env.root / "lib/ü/ß.dcm", 4);
  write(env.root / "lib/old", 1);
  write(env.root / "second/x", 5);
  write(env.root / "file.dcm", 6);
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (env.root / "lib/old").c_str(), times, 0), 0);
  env.app.grants.insert(env.root);
  // Three roots (a folder, a file, a folder), so entries of different roots interleave once sorted.
  std::vector<std::string> roots{(env.root / "second").string(), (env.root / "file.dcm").string(),
                                 (env.root / "lib").string()};
  auto json = parse(scan::read_scan_manifest(roots, 20, env.allowed, env.app));
  auto packed = scan::read_scan_manifest_packed(roots, 20, env.allowed, env.app);
  ASSERT_TRUE(packed) << packed.error();
  ASSERT_EQ(json.size(), 7u);
  // The bytes of a name that is not UTF-8 go with the JSON form (the import's listing) only; the
  // packed form is the library scan's, whose files the import names by their UIDs.
  std::size_t with_bytes = 0;
  // erase on a JSON object returns the number of keys removed, 0 or 1, so this counts the entries
  // that carried raw bytes.
  for (auto& entry : json) with_bytes += entry.erase("pathBytes");
  EXPECT_EQ(with_bytes, 1u);
  // Equality covers order, names, root indexes, sizes and the null time of lib/old.
  EXPECT_EQ(unpack(*packed), json);

  // An empty root list still yields a well-formed header with zero counts.
  auto empty = scan::read_scan_manifest_packed({}, 20, env.allowed, env.app);
  ASSERT_TRUE(empty);
  EXPECT_EQ(unpack(*empty), nlohmann::json::array());
  AllowedPaths fresh;
  auto refused = scan::read_scan_manifest_packed({"/nonexistent-root-for-test"}, 20, fresh, env.app);
  ASSERT_FALSE(refused);
  // A refused root gives the same error text from both forms.
  EXPECT_EQ(refused.error(), scan::read_scan_manifest({"/nonexistent-root-for-test"}, 20, fresh, env.app).error());
}

// A tree wide enough that the walk's threads queue some folders and walk the rest themselves, deep
// enough to meet the depth limit, with links, a pipe and files at every level.
fs::path wide_tree(const fs::path& at) {
  // 150 top folders, each holding f.dcm plus three mid folders with g and d1/d2/d3/h: 150 + 450 +
  // 450 = 1050 regular files.
  for (int top = 0; top < 150; ++top) {
    fs::path dir = at / ("t" + std::to_string(top));
    write(dir / "f.dcm", static_cast<std::size_t>(top % 7));
    for (int mid = 0; mid < 3; ++mid) {
      write(dir / ("m" + std::to_string(mid)) / "g", 2);
      write(dir / ("m" + std::to_string(mid)) / "d1/d2/d3/h", 3);
    }
  }
  // The links and the pipe add entries the walk must pass over, so none of them count towards the
  // 1050.
  fs::create_symlink(at / "t0", at / "t1/link-to-folder");
  fs::create_symlink(at / "t0/f.dcm", at / "t2/link-to-file");
  ::mkfifo((at / "t3/pipe").c_str(), 0600);
  return at;
}

TEST(ScanManifest, SeveralThreadsListWhatOneListsAndTheCapStopsThemAlike) {
  ScanEnv env;
  fs::path tree = wide_tree(env.root / "wide");
  // Only a complete walk produces JSON; an incomplete one pairs false with an empty string, so
  // comparing pairs checks the outcome and the exact text together.
  auto list = [&](std::size_t depth, std::optional<std::size_t> cap, unsigned threads) {
    scan::ManifestCollector collector(cap);
    auto walked = scan::collect_root_entries(tree, depth, collector, scan::Folders::All, threads);
    EXPECT_TRUE(walked) << walked.error();
    bool complete = walked && *walked == scan::WalkOutcome::Complete;
    return std::make_pair(complete, complete ? scan::finish_manifest_json(collector) : std::string());
  };
  // Depth 2 stops the walk inside the tree, so the depth limit is also checked for agreement
  // across thread counts.
  for (std::size_t depth : {std::size_t{20}, std::size_t{2}}) {
    auto one = list(depth, std::nullopt, 1);
    ASSERT_TRUE(one.first);
    // Four threads must produce byte-identical text to one, so the listing's order cannot depend
    // on which thread found a file.
    EXPECT_EQ(list(depth, std::nullopt, 4), one) << "depth " << depth;
  }
  // 150 + 450 + 450 files: with room for all of them the listing is whole, with one fewer it is not.
  auto all = list(20, std::nullopt, 1);
  EXPECT_EQ(nlohmann::json::parse(all.second).size(), 1050u);
  // A cap equal to the file count still completes; one below it does not.
  EXPECT_EQ(list(20, 1050, 4), all);
  EXPECT_FALSE(list(20, 1049, 4).first);
}

TEST(ImportManifest, TwelveThousandFilesListAndOneMoreIsTooLarge) {
  ScanEnv env;
  auto dir = env.root / "many";
  fs::create_directories(dir / "sub");
  // Empty files created with open and close; 11999 of them plus sub/last make exactly 12000.
  for (int i = 0; i < 11999; ++i) {
    int fd = ::open((dir / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  write(dir / "sub/last", 1);
  env.app.grants.insert(dir);
  AllowedPaths allowed;
  auto full = parse(scan::read_import_manifest({dir.string()}, 20, allowed, env.app));
  EXPECT_EQ(full.size(), 12000u);
  EXPECT_TRUE(allowed.is_within_scope(dir));

  write(dir / "sub/one-more", 1);
  AllowedPaths after;
  auto r = scan::read_import_manifest({dir.string()}, 20, after, env.app);
  ASSERT_TRUE(r);
  // Exceeding the cap is a successful result carrying a too-large status and the cap value, not an
  // error.
  EXPECT_EQ(*r, R"({"status":"too-large","cap":12000})");
  // The too-large answer authorises no root.
  EXPECT_TRUE(after.roots().empty());
}

TEST(ImportManifest, CapStopsBeforeLaterRootsAreTested) {
  ScanEnv env;
  for (int i = 0; i < 3; ++i) write(env.root / "a" / std::to_string(i), 1);
  env.app.grants.insert(env.root / "a");
  AllowedPaths allowed;
  // The second root is not granted, but the cap is hit first, so the answer is too-large.
  auto r = scan::read_authorized_import_manifest_with_cap({(env.root / "a").string(), "/nonexistent/b"}, 20, 2, allowed,
                                                          env.app);
  // The result succeeds with the too-large status rather than failing on the ungranted second
  // root.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"status":"too-large","cap":2})");
}

}  // namespace
