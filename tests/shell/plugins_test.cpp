/*
 * Exercises the shell's built-in plugins and the scope checks that keep their file access inside
 * allowed folders. It covers path text operations, turning dropped URI lists into local paths and
 * runtime grants, and FsScope's resolution of requested paths against the data folder and the
 * grants. For the fs plugin it checks argument validation, all-or-nothing writes, a size bound,
 * races with swapped links, and refusals of FIFOs, devices and sockets. Most tests build a TempDir
 * holding a data folder, an empty RuntimeGrants and an FsScope over both, then call commands with
 * absolute paths through fs_call. Each Response carries ok, a JSON value or refusal text, and raw
 * bytes for reads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "shell/core/asset_scope.hpp"
#include "shell/plugins/drop.hpp"
#include "shell/plugins/fs_plugin.hpp"
#include "shell/plugins/fs_scope.hpp"
#include "shell/plugins/path_plugin.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

// path_plugin::run takes a command, its JSON args and a lookup from a directory code to a path.
TEST(PathPlugin, TextOperations) {
  struct Case {
    const char* command;
    nlohmann::json args;
    // For a null expectation only the failure is checked, not the refusal text.
    nlohmann::json expected;  // null: a rejection
  };
  // Only one code is known; any other yields nullopt, so the "directory 99" case must be refused.
  auto lookup = [](int code) -> std::optional<std::string> {
    if (code == path_plugin::app_data_directory) return std::string("/home/u/.local/share/org.quillora.desktop");
    return std::nullopt;
  };
  // An absolute segment in join restarts the result ("/a", "/abs", "x" gives "/abs/x"). A ".."
  // above the root of an absolute path is dropped ("/../x" gives "/x") but kept at the front of a
  // relative one ("a/../../b" gives "../b"). A trailing slash is dropped, and extname of a dotfile
  // is a refusal, not an empty string.
  for (const auto& c : std::vector<Case>{
           {"resolve_directory", {{"directory", 14}}, "/home/u/.local/share/org.quillora.desktop"},
           {"resolve_directory", {{"directory", 99}}, nullptr},
           {"join", {{"paths", {"/a/b", "c", "../d"}}}, "/a/b/d"},
           {"join", {{"paths", {"/a", "/abs", "x"}}}, "/abs/x"},
           {"join", {{"paths", {"rel", "x/"}}}, "rel/x"},
           {"normalize", {{"path", "/a//b/./c/.."}}, "/a/b"},
           {"normalize", {{"path", "/../x"}}, "/x"},
           {"normalize", {{"path", "a/../../b"}}, "../b"},
           {"basename", {{"path", "/a/b/report.pdf"}}, "report.pdf"},
           {"basename", {{"path", "/a/b/report.pdf"}, {"ext", ".pdf"}}, "report"},
           {"extname", {{"path", "/a/b/report.pdf"}}, "pdf"},
           {"extname", {{"path", "/a/.hidden"}}, nullptr},
           {"dirname", {{"path", "/a/b/c"}}, "/a/b"},
           {"dirname", {{"path", "/a"}}, "/"},
           {"is_absolute", {{"path", "/x"}}, true},
           {"is_absolute", {{"path", "x"}}, false},
           {"join", {{"paths", "not-a-list"}}, nullptr},
           {"normalize", nlohmann::json::object(), nullptr},
       }) {
    auto r = path_plugin::run(c.command, c.args, lookup);
    if (c.expected.is_null()) {
      EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    } else {
      ASSERT_TRUE(r.ok) << c.command << " " << c.args.dump() << ": " << r.json.dump();
      EXPECT_EQ(nlohmann::json(r.json), c.expected) << c.command << " " << c.args.dump();
    }
  }
}

TEST(Drop, UriListsBecomeLocalPathsAndExistingOnesBecomeGrants) {
  // The list mixes lines that must be skipped: a '#' comment, a non-file scheme, a host other than
  // localhost, a bad percent escape, an escape that decodes to NUL, and an empty line. Lines end
  // in CRLF except the last. Only three paths survive, with %20 decoded to a space and "localhost"
  // treated as no host.
  auto paths = drop::paths_from_uri_list(
      "# a comment\r\nfile:///data/scan%20one/a.dcm\r\nfile://localhost/data/b.dcm\r\nhttps://example.org/x\r\n"
      "file://otherhost/c.dcm\r\nfile:///bad%zz\r\nfile:///nul%00x\r\n\r\nfile:///last");
  EXPECT_EQ(paths, (std::vector<std::string>{"/data/scan one/a.dcm", "/data/b.dcm", "/last"}));

  TempDir tmp;
  fs::create_directories(tmp.path() / "folder/sub");
  std::ofstream(tmp.path() / "one.dcm") << "x";
  RuntimeGrants grants;
  // Only paths that exist are granted, so the missing one yields nothing and two grants come back.
  auto granted = drop::grant_dropped(
      {(tmp.path() / "folder").string(), (tmp.path() / "one.dcm").string(), (tmp.path() / "missing").string()}, grants);
  ASSERT_EQ(granted.size(), 2u);
  // The checks query with canonical paths. The folder grant covers a file that does not exist two
  // levels down, while the file grant covers only that file.
  auto root = fs::canonical(tmp.path());
  EXPECT_TRUE(grants.covers(root / "folder/sub/x.dcm"));
  EXPECT_TRUE(grants.covers(root / "one.dcm"));
  EXPECT_FALSE(grants.covers(root / "two.dcm"));
}

TEST(FsScope, NewPathsResolveThroughTheirNearestParentAndLinksCannotLeadOut) {
  TempDir tmp;
  auto data = tmp.path() / "data";
  fs::create_directories(data / "reports");
  fs::create_directories(tmp.path() / "outside");
  fs::create_symlink(tmp.path() / "outside", data / "escape");
  RuntimeGrants grants;
  FsScope scope(data, grants);
  auto canonical_data = fs::canonical(data);

  // The folders under reports do not exist yet. The path is still accepted, resolved through its
  // nearest existing parent with the remaining components appended.
  auto fresh = scope.check((data / "reports/1.2.3/new.pdf").string());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, canonical_data / "reports/1.2.3/new.pdf");
  // Refused in turn: a path through the link to outside, ".." steps that climb out after a missing
  // folder, a plain ".." exit, a relative path, an empty string, and a string with an embedded
  // NUL. The NUL case is built with an explicit length of 4 so the NUL is kept.
  for (const auto& refused : std::vector<std::string>{
           (data / "escape/x.txt").string(), (data / "reports/missing/../../../outside/x").string(),
           (data / "../outside/x").string(), "relative/x", "", std::string("/a\0b", 4)}) {
    EXPECT_FALSE(scope.check(refused)) << refused;
  }
  // Removing the link itself is allowed: its target is not touched.
  auto link = scope.check_entry((data / "escape").string());
  ASSERT_TRUE(link);
  // The last component is not followed, so the entry resolves to the link's own place inside data.
  EXPECT_EQ(*link, canonical_data / "escape");
  // Once the outside folder is granted as a folder, the path through the link is accepted, because
  // the check judges where a path resolves rather than how it was named.
  grants.add(fs::canonical(tmp.path() / "outside"), true);
  EXPECT_TRUE(scope.check((data / "escape/x.txt").string()));
}

TEST(FsPlugin, WriteFileIsWholeOrNothingAndHonoursItsOptions) {
  TempDir tmp;
  auto data = tmp.path() / "data";
  fs::create_directories(data);
  RuntimeGrants grants;
  FsScope scope(data, grants);
  // write_file reads its path and options from headers and its content from the raw body, not from
  // JSON args.
  auto write = [&](const std::string& path, const std::string& body, const std::string& options) {
    Invocation call;
    call.command = "plugin:fs|write_file";
    call.body.assign(body.begin(), body.end());
    call.headers["path"] = path;
    call.headers["options"] = options;
    return fs_plugin::run("write_file", call, scope);
  };
  auto target = (data / "notes.txt").string();
  // Of the calls below, only the first write and the append succeed. createNew on an existing
  // file, create:false on an absent one, malformed options and a path outside every allowed folder
  // are all refused, and none of them changes notes.txt.
  EXPECT_TRUE(write(target, "one", "{}").ok);
  EXPECT_TRUE(write(target, "+two", R"({"append":true})").ok);
  EXPECT_FALSE(write(target, "three", R"({"createNew":true})").ok);
  EXPECT_FALSE(write((data / "absent.txt").string(), "x", R"({"create":false})").ok);
  EXPECT_FALSE(write(target, "x", "{broken").ok);
  EXPECT_FALSE(write("/etc/quillora-test", "x", "{}").ok);
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "one+two");
  // A single entry in data shows that no failed write left a temporary file beside the target and
  // that absent.txt was never made.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

namespace {

// Sets the prefixed command the way the router would receive it, while passing the bare command
// name to fs_plugin::run.
Response fs_call(const FsScope& scope, const std::string& command, nlohmann::json args) {
  Invocation call;
  call.command = "plugin:fs|" + command;
  call.args = std::move(args);
  return fs_plugin::run(command, call, scope);
}

// read_file returns file content in bytes rather than json; this turns it into text for
// comparison.
std::string text_of(const Response& r) { return std::string(r.bytes.begin(), r.bytes.end()); }

}  // namespace

// Each refusal names the argument and the expected type. This holds for a missing key, a wrong
// type, args given as an array, a null, and a misspelled key ("paths" for mkdir is reported as
// missing `path`). resolve_directory needs an integer, so "14" and 1.5 fail, and join needs a
// sequence made only of strings.
TEST(Plugins, ArgumentsThatCannotBeReadAreRefusedBeforeTheCommandRuns) {
  TempDir tmp;
  auto data = tmp.path() / "data";
  fs::create_directories(data);
  RuntimeGrants grants;
  FsScope scope(data, grants);
  const auto kept = (data / "kept").string();
  std::ofstream(kept) << "kept";
  const auto made = (data / "made").string();
  // This lookup answers every code, so each resolve_directory refusal here comes from the
  // argument's type alone.
  auto lookup = [](int) -> std::optional<std::string> { return std::string("/home/u"); };
  struct Case {
    const char* plugin;
    const char* command;
    nlohmann::json args;
    const char* refusal;
  };
  const Case cases[] = {
      {"fs", "read_file", nlohmann::json::object(), "invalid args `path` for command `read_file`: expected a string"},
      {"fs", "read_file", {{"path", 3}}, "invalid args `path` for command `read_file`: expected a string"},
      {"fs", "exists", nlohmann::json::array({kept}), "invalid args `path` for command `exists`: expected a string"},
      {"fs", "remove", {{"path", nullptr}}, "invalid args `path` for command `remove`: expected a string"},
      {"fs", "mkdir", {{"paths", made}}, "invalid args `path` for command `mkdir`: expected a string"},
      {"fs", "rename", {{"fromPath", kept}}, "invalid args `toPath` for command `rename`: expected a string"},
      {"fs",
       "rename",
       {{"toPath", made}, {"fromPath", 1}},
       "invalid args `fromPath` for command `rename`: expected a string"},
      {"path", "resolve_directory", nlohmann::json::object(),
       "invalid args `directory` for command `resolve_directory`: expected a number"},
      {"path",
       "resolve_directory",
       {{"directory", "14"}},
       "invalid args `directory` for command `resolve_directory`: expected a number"},
      {"path",
       "resolve_directory",
       {{"directory", 1.5}},
       "invalid args `directory` for command `resolve_directory`: expected a number"},
      {"path", "join", {{"paths", "/a"}}, "invalid args `paths` for command `join`: expected a sequence"},
      {"path", "resolve", nlohmann::json::object(), "invalid args `paths` for command `resolve`: expected a sequence"},
      {"path", "join", {{"paths", {"/a", 2}}}, "invalid args `paths` for command `join`: expected strings"},
      {"path", "normalize", {{"path", false}}, "invalid args `path` for command `normalize`: expected a string"},
      {"path", "basename", "x", "invalid args `path` for command `basename`: expected a string"},
  };
  for (const auto& c : cases) {
    Response r =
        std::string(c.plugin) == "fs" ? fs_call(scope, c.command, c.args) : path_plugin::run(c.command, c.args, lookup);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.json, c.refusal) << c.command << " " << c.args.dump();
  }
  // Nothing was done by a call it refused.
  EXPECT_TRUE(fs::exists(kept));
  // made never appears, so neither refused mkdir created it.
  EXPECT_FALSE(fs::exists(made));
  // An option of the wrong type is the option's default, not a refusal.
  auto remove = fs_call(scope, "mkdir", {{"path", made + "/a"}, {"options", {{"recursive", "yes"}}}});
  EXPECT_FALSE(remove.ok) << "not made recursively: the folder above is missing";
  // A non-string ext is ignored and nothing is stripped.
  auto base = path_plugin::run("basename", {{"path", "/a/r.pdf"}, {"ext", 4}}, lookup);
  ASSERT_TRUE(base.ok);
  EXPECT_EQ(base.json, "r.pdf");
}

TEST(FsPlugin, EveryOperationWorksOnTheCheckedPath) {
  TempDir tmp;
  auto data = tmp.path() / "data";
  fs::create_directories(data / "reports");
  RuntimeGrants grants;
  FsScope scope(data, grants);
  auto dir = (data / "reports/1.2.3").string();
  // A recursive mkdir makes the missing 1.2.3 folder and a/b under it in one call.
  ASSERT_TRUE(fs_call(scope, "mkdir", {{"path", dir + "/a/b"}, {"options", {{"recursive", true}}}}).ok);
  ASSERT_TRUE(fs_call(scope, "mkdir", {{"path", dir + "/c"}}).ok);
  // A second mkdir of an existing folder fails, even though the first one succeeded.
  EXPECT_FALSE(fs_call(scope, "mkdir", {{"path", dir + "/c"}}).ok);
  std::ofstream(dir + "/r.txt") << "report";
  auto read = fs_call(scope, "read_file", {{"path", dir + "/r.txt"}});
  ASSERT_TRUE(read.ok) << read.json.dump();
  EXPECT_EQ(text_of(read), "report");
  EXPECT_EQ(fs_call(scope, "exists", {{"path", dir + "/r.txt"}}).json, true);
  // A path whose parent is missing gives false, not a refusal.
  EXPECT_EQ(fs_call(scope, "exists", {{"path", dir + "/nothing/here"}}).json, false);
  auto st = fs_call(scope, "stat", {{"path", dir + "/r.txt"}});
  ASSERT_TRUE(st.ok) << st.json.dump();
  // 6 is the length of "report".
  EXPECT_EQ(st.json["size"], 6);
  EXPECT_EQ(st.json["isFile"], true);
  auto listing = fs_call(scope, "read_dir", {{"path", dir}});
  ASSERT_TRUE(listing.ok) << listing.json.dump();
  std::vector<std::string> names;
  // A slash is appended to directory names and the list is sorted, so the comparison does not
  // depend on listing order.
  for (const auto& e : listing.json) names.push_back(e["name"].get<std::string>() + (e["isDirectory"] ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "c/", "r.txt"}));
  ASSERT_TRUE(fs_call(scope, "rename", {{"fromPath", dir + "/r.txt"}, {"toPath", dir + "/s.txt"}}).ok);
  EXPECT_TRUE(fs::exists(dir + "/s.txt"));
  ASSERT_TRUE(fs_call(scope, "remove", {{"path", dir + "/s.txt"}}).ok);
  // a still holds b, so its removal needs the recursive option.
  ASSERT_TRUE(fs_call(scope, "remove", {{"path", dir + "/a"}, {"options", {{"recursive", true}}}}).ok);
  ASSERT_TRUE(fs_call(scope, "remove", {{"path", dir + "/c"}}).ok);
  EXPECT_TRUE(fs::is_empty(dir));
  // A single granted file outside the data folder is read as itself.
  std::ofstream(tmp.path() / "picked.dcm") << "DICM";
  // false grants this one file, so a path outside data is read as itself.
  grants.add(fs::canonical(tmp.path() / "picked.dcm"), false);
  auto picked = fs_call(scope, "read_file", {{"path", (tmp.path() / "picked.dcm").string()}});
  ASSERT_TRUE(picked.ok) << picked.json.dump();
  EXPECT_EQ(text_of(picked), "DICM");
}

// A dropped folder may hold links to anywhere; the page must not carry one (or a folder holding
// one) into the data folder, where the backend opens its own files by name.
TEST(FsPlugin, RenameKeepsEveryEntryInsideTheAllowedFolderItLiesIn) {
  TempDir tmp;
  auto data = tmp.path() / "data";
  auto dropped = tmp.path() / "dropped";
  fs::create_directories(data);
  fs::create_directories(dropped / "series");
  fs::create_directories(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside/secret.db") << "OUTSIDE";
  // Both links lead to a file outside every allowed folder, one at the top of the dropped folder
  // and one nested inside series.
  fs::create_symlink(tmp.path() / "outside/secret.db", dropped / "latest.db");
  fs::create_symlink(tmp.path() / "outside/secret.db", dropped / "series/linked.db");
  std::ofstream(dropped / "plain.dcm") << "DICM";
  RuntimeGrants grants;
  // data and the dropped folder are now both allowed, but as separate folders.
  grants.add(fs::canonical(dropped), true);
  FsScope scope(data, grants);
  auto rename = [&](const fs::path& from, const fs::path& to) {
    return fs_call(scope, "rename", {{"fromPath", from.string()}, {"toPath", to.string()}});
  };
  struct Case {
    fs::path from;
    fs::path to;
  };
  // Every case crosses between dropped and data. The moved entries are a link, a folder holding a
  // link, a plain file, the whole dropped folder, and data itself. The plain file is refused as
  // well, because the rule is about the folder pair, not about what is moved.
  for (const auto& c : std::vector<Case>{{dropped / "latest.db", data / "latest.db"},
                                         {dropped / "series", data / "decode-cache"},
                                         {dropped / "plain.dcm", data / "plain.dcm"},
                                         {dropped, data / "dropped"},
                                         {data, dropped / "data"}}) {
    auto r = rename(c.from, c.to);
    EXPECT_FALSE(r.ok) << c.from << " -> " << c.to;
    EXPECT_NE(r.json.get<std::string>().find("same allowed folder"), std::string::npos) << r.json.dump();
    // symlink_status counts a dangling link at the destination as existing, so no link can slip
    // through this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.to))) << c.to;
  }
  // The refused renames left both links where they were.
  EXPECT_TRUE(fs::is_symlink(dropped / "latest.db"));
  EXPECT_TRUE(fs::is_symlink(dropped / "series/linked.db"));
  // Inside one allowed folder a rename works as before, in the dropped folder as in the data folder.
  ASSERT_TRUE(rename(dropped / "series", dropped / "moved").ok);
  EXPECT_TRUE(fs::is_symlink(dropped / "moved/linked.db"));
  std::ofstream(data / "a.txt") << "a";
  ASSERT_TRUE(rename(data / "a.txt", data / "b.txt").ok);
  EXPECT_TRUE(fs::exists(data / "b.txt"));
}

// The page reads a file while a folder on its path trades places with a link to a folder outside
// every allowed one: no read returns a byte of the outside file.
TEST(FsPlugin, AFolderSwappedForALinkDuringReadsNeverLeaksOutsideBytes) {
  TempDir tmp;
  auto data = fs::canonical(tmp.path()) / "data";
  auto outside = fs::canonical(tmp.path()) / "outside";
  fs::create_directories(data / "reports/d");
  fs::create_directories(outside);
  std::ofstream(data / "reports/d/r.txt") << "inside";
  std::ofstream(outside / "r.txt") << "OUTSIDE";
  // .other is a link to outside placed beside d, and the thread below swaps the two.
  fs::create_directory_symlink(outside, data / "reports/.other");
  RuntimeGrants grants;
  FsScope scope(data, grants);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names atomically, so reports/d is at every moment either the
  // real folder or the link to outside.
  std::thread flipper([&] {
    auto a = data / "reports/d";
    auto b = data / "reports/.other";
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside = 0;
  int leaked = 0;
  // Reads that fail during a swap are allowed. Only a successful read whose text is not "inside"
  // counts as a leak.
  for (int i = 0; i < 1500; ++i) {
    auto r = fs_call(scope, "read_file", {{"path", (data / "reports/d/r.txt").string()}});
    if (!r.ok) continue;
    if (text_of(r) == "inside")
      ++inside;
    else
      ++leaked;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked, 0);
  // At least one good read shows the loop did not simply fail every time.
  EXPECT_GT(inside, 0);
}

TEST(FsPlugin, WholeFileReadsAreBoundedWithARefusalNamingTheLimit) {
  TempDir tmp;
  auto data = tmp.path() / "data";
  fs::create_directories(data);
  { std::ofstream big(data / "big.bin"); }
  // A sparse file: its size is past the bound without using the disk.
  fs::resize_file(data / "big.bin", fs_plugin::kMaxWholeFileRead + 1);
  RuntimeGrants grants;
  FsScope scope(data, grants);
  auto r = fs_call(scope, "read_file", {{"path", (data / "big.bin").string()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.json.get<std::string>(), "failed to read file " + (fs::canonical(data) / "big.bin").string() +
                                           ": the file holds 1073741825 bytes, more than the 1024 MiB (1073741824 "
                                           "bytes) a whole-file read may return");
  // The same file at 3 bytes is read, so only the size caused the refusal.
  fs::resize_file(data / "big.bin", 3);
  auto small = fs_call(scope, "read_file", {{"path", (data / "big.bin").string()}});
  ASSERT_TRUE(small.ok);
  EXPECT_EQ(small.bytes.size(), 3u);
}

namespace {

// A file read that runs on its own thread, so a read that waits on a FIFO fails the test instead
// of hanging it: after the guard, the FIFO is given a writer (which ends the wait) and the read is
// reported as having blocked.
template <typename Read>
auto bounded(Read read, const fs::path& fifo) {
  // launch::async forces a separate thread, so wait_for can time out instead of running the read
  // lazily here.
  auto running = std::async(std::launch::async, read);
  if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening and closing the other end lets the waiting open return and its read end at once.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "the read waited on " << fifo;
    // Once the FIFO has had a writer, the read can finish and its result is still returned.
    return running.get();
  }
  return running.get();
}

struct SpecialFile {
  const char* name;
  // The refusal: a socket cannot be opened at all; the rest are refused on the descriptor.
  const char* refusal;
  // Makes the entry and returns the path the page asks for (granting it when it lies outside).
  std::function<fs::path(const fs::path& data, RuntimeGrants& grants)> make;
};

// Parameterised over SpecialFile, one run for each kind of entry.
class SpecialFileRead : public ::testing::TestWithParam<SpecialFile> {};

// A scanned file swapped for a FIFO (or a device, a socket, a link to one of them) is refused at
// once, the thread that read it free for the next call, and no byte is read from a device.
TEST_P(SpecialFileRead, IsRefusedWithoutWaiting) {
  TempDir tmp;
  auto data = fs::canonical(tmp.path()) / "data";
  fs::create_directories(data / "reports/S");
  RuntimeGrants grants;
  FsScope scope(data, grants);
  // The FIFO is made in every case, so bounded always has a FIFO to release.
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0600), 0);
  auto asked = GetParam().make(data, grants);
  auto r = bounded([&] { return fs_call(scope, "read_file", {{"path", asked.string()}}); }, data / "fifo");
  ASSERT_FALSE(r.ok) << GetParam().name;
  EXPECT_NE(r.json.get<std::string>().find(GetParam().refusal), std::string::npos) << r.json.dump();
  std::ofstream(data / "after.txt") << "next";
  // A normal read right after the refusal works, so the refused read tied nothing up.
  auto next = fs_call(scope, "read_file", {{"path", (data / "after.txt").string()}});
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(text_of(next), "next");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SpecialFileRead,
    ::testing::Values(SpecialFile{"Fifo", "not a regular file",
                                  [](const fs::path& data, RuntimeGrants&) { return data / "fifo"; }},
                      SpecialFile{"LinkToFifo", "not a regular file",
                                  [](const fs::path& data, RuntimeGrants&) {
                                    // A link with a scan's name that leads to the FIFO.
                                    fs::create_symlink(data / "fifo", data / "scan.dcm");
                                    return data / "scan.dcm";
                                  }},
                      SpecialFile{"CharacterDevice", "not a regular file",
                                  [](const fs::path&, RuntimeGrants& grants) {
                                    // Granted as a single file, so the scope lets the path through
                                    // and only the file-type check can refuse it.
                                    grants.add(fs::path("/dev/zero"), false);
                                    return fs::path("/dev/zero");
                                  }},
                      SpecialFile{"Socket", "No such device or address",
                                  [](const fs::path& data, RuntimeGrants&) {
                                    auto where = data / "sock";
                                    // A bound AF_UNIX socket leaves its file in place after the
                                    // descriptor is closed. Opening that file fails with ENXIO,
                                    // whose text is the expected refusal.
                                    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                    sockaddr_un addr{};
                                    addr.sun_family = AF_UNIX;
                                    // snprintf keeps the path within sun_path and always ends it
                                    // with a NUL.
                                    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", where.c_str());
                                    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                                    ::close(s);
                                    return where;
                                  }}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The report view reads through the scoped local-file scheme on the main thread: a FIFO in the
// reports folder is refused there too.
TEST(AssetScope, AFifoInTheReportsFolderIsRefusedWithoutWaiting) {
  TempDir tmp;
  auto data = fs::canonical(tmp.path()) / "data";
  fs::create_directories(data / "reports/S");
  auto fifo = data / "reports/S/r.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The URL is "/" followed by the absolute path with each slash written as %2F; for example,
  // "/x/y" becomes "/%2Fx%2Fy".
  std::string url = "/";
  for (char c : fifo.string()) url += c == '/' ? std::string("%2F") : std::string(1, c);
  auto answer = bounded(
      [&] {
        // Success is mapped to "read" and failure to its error text, so one string comparison
        // covers both outcomes.
        auto r = asset_scope::read(url, data);
        return r ? std::string("read") : r.error();
      },
      fifo);
  // The refusal comes from the file-type check, not from a failed or hanging open.
  EXPECT_EQ(answer, "asset is not a regular file");
}

}  // namespace
