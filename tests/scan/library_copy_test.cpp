// The import's backend copy into the managed library.

#include "scan/library_copy.hpp"
#include "common/os_error.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "path_util/path_util.hpp"
#include "scan/manifest.hpp"
#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in a folder tree, so a test can see that nothing else (no temporary file) was left.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct CopyEnv {
  TempDir tmp;
  FakeApp app;
  AllowedPaths allowed;
  fs::path root, library, incoming;
  CopyEnv() {
    root = fs::canonical(tmp.path());
    app.data_dir = root / "appdata";
    EXPECT_TRUE(scan::ensure_managed_library(app.data_dir));
    library = app.data_dir / "library";
    incoming = root / "incoming";
    fs::create_directories(incoming);
    allowed.add_root(incoming);
  }
  Result<scan::LibraryCopyResult> copy(const fs::path& source, const std::string& destination) {
    return scan::copy_into_library(source.string(), destination, allowed, app);
  }
};

TEST(LibraryCopy, CopiesIntoNewFoldersAndNeverReplacesWhatIsThere) {
  CopyEnv env;
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write(env.incoming / "a.dcm", bytes);
  auto dest = (env.library / "1.2/3.4/5.6.dcm").string();

  auto first = env.copy(env.incoming / "a.dcm", dest);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->copied);
  EXPECT_EQ(first->size, bytes.size());
  ASSERT_TRUE(first->modified_ms);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(*first->modified_ms, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(read(dest), bytes);
  EXPECT_EQ(tree(env.library), (std::vector<std::string>{"1.2", "1.2/3.4", "1.2/3.4/5.6.dcm"}));

  // A destination that exists is answered with its own size and time, and left as it was.
  write(env.incoming / "other.dcm", "different and shorter");
  auto again = env.copy(env.incoming / "other.dcm", dest);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->copied);
  EXPECT_EQ(again->size, bytes.size());
  EXPECT_EQ(again->modified_ms, first->modified_ms);
  EXPECT_EQ(read(dest), bytes);
  EXPECT_EQ(tree(env.library), (std::vector<std::string>{"1.2", "1.2/3.4", "1.2/3.4/5.6.dcm"}));

  // The canonical form of the library is accepted as well as the data directory's own.
  auto canonical = env.copy(env.incoming / "other.dcm", (fs::canonical(env.library) / "x.dcm").string());
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_TRUE(canonical->copied);
}

TEST(LibraryCopy, RefusesDestinationsOutsideTheLibraryAndSourcesOutsideTheAllowedFolders) {
  CopyEnv env;
  write(env.incoming / "a.dcm", "abc");
  write(env.root / "secret/s.dcm", "secret");
  std::string L = env.library.string();
  const std::string outside = "import-copy: destination is outside the managed library: ";
  struct Case {
    std::string destination;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {L, outside + "library"},
           {L + "/", outside},
           {L + "x/a.dcm", outside + "a.dcm"},
           {L + "/../viewer.db", outside + "viewer.db"},
           {L + "/s/../../viewer.db", outside + "viewer.db"},
           {L + "/./a.dcm", outside + "a.dcm"},
           {L + "//a.dcm", outside + "a.dcm"},
           {L + "/s/", outside},
           {(env.app.data_dir / "viewer.db").string(), outside + "viewer.db"},
           {"library/a.dcm", outside + "a.dcm"},
       }) {
    auto r = env.copy(env.incoming / "a.dcm", c.destination);
    ASSERT_FALSE(r) << c.destination;
    EXPECT_EQ(r.error(), c.error) << c.destination;
  }
  EXPECT_FALSE(fs::exists(env.app.data_dir / "viewer.db"));
  EXPECT_FALSE(fs::exists(env.root / "appdata/libraryx"));

  auto refused = env.copy(env.root / "secret/s.dcm", L + "/s.dcm");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "import-copy: path is outside allowed scope: s.dcm");
  fs::create_directories(env.incoming / "folder");
  ASSERT_EQ(::mkfifo((env.incoming / "pipe").c_str(), 0600), 0);
  for (const char* special : {"folder", "pipe"}) {
    auto r = env.copy(env.incoming / special, L + "/x.dcm");
    ASSERT_FALSE(r) << special;
    EXPECT_EQ(r.error(), std::string("import-copy: not a regular file: ") + special);
  }
  EXPECT_TRUE(tree(env.library).empty()) << "nothing was written";
}

TEST(LibraryCopy, ALinkInsideTheLibraryIsNeverFollowed) {
  CopyEnv env;
  write(env.incoming / "a.dcm", "abc");
  fs::create_directories(env.root / "elsewhere");
  fs::create_symlink(env.root / "elsewhere", env.library / "study");
  auto r = env.copy(env.incoming / "a.dcm", (env.library / "study/series/a.dcm").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("import-copy: failed to open folder " + (env.library / "study").string(), 0), 0u)
      << r.error();
  EXPECT_TRUE(tree(env.root / "elsewhere").empty());

  // A link at the destination itself is an existing entry that is not a file: left alone.
  fs::create_symlink(env.root / "elsewhere/target.dcm", env.library / "b.dcm");
  auto at_link = env.copy(env.incoming / "a.dcm", (env.library / "b.dcm").string());
  ASSERT_FALSE(at_link);
  EXPECT_EQ(at_link.error(),
            "import-copy: destination exists and is not a regular file: " + (env.library / "b.dcm").string());
  EXPECT_FALSE(fs::exists(env.root / "elsewhere/target.dcm"));
}

// The source is opened by its resolved path, and a batch keeps each source folder's resolved form
// for its later files: a folder swapped for a link since then must not carry the copy outside.
TEST(LibraryCopy, ASourceFolderSwappedForALinkSinceItWasResolvedIsRefused) {
  CopyEnv env;
  write(env.incoming / "series/a.dcm", "inside");
  write(env.root / "secret/a.dcm", "secret");
  auto resolved = env.incoming / "series/a.dcm";
  auto before = scan::open_copy_source(resolved, env.allowed);
  ASSERT_TRUE(before) << before.error();
  char head[16] = {};
  EXPECT_EQ(::pread(before->get(), head, sizeof head, 0), 6);
  EXPECT_EQ(std::string(head), "inside");

  fs::rename(env.incoming / "series", env.incoming / "series.old");
  fs::create_symlink(env.root / "secret", env.incoming / "series");
  fs::create_symlink(env.incoming / "series.old", env.incoming / "inner");
  fs::create_symlink(env.root / "secret/a.dcm", env.incoming / "last.dcm");
  // A link to outside on the way or at the end, and one that stays inside: none is followed.
  for (const auto& path : {resolved, env.incoming / "inner/a.dcm", env.incoming / "last.dcm"}) {
    auto r = scan::open_copy_source(path, env.allowed);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "import-copy: failed to open " + path.string() + ": " + os_error_text(ELOOP));
  }
  // Named afresh, the swapped folder resolves outside and is refused as such.
  auto copy = env.copy(resolved, (env.library / "a.dcm").string());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "import-copy: path is outside allowed scope: a.dcm");
  EXPECT_TRUE(tree(env.library).empty());
}

TEST(LibraryCopy, AFailedCopyLeavesNothingBehind) {
  CopyEnv env;
  write(env.incoming / "a.dcm", std::string(200000, 'a'));
  for (auto staging : {scan::CopyStaging::Unnamed, scan::CopyStaging::Named}) {
    SCOPED_TRACE(staging == scan::CopyStaging::Unnamed ? "unnamed staging" : "named staging");
    // A file-size limit below the source's size makes the write fail in the middle of the copy.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = scan::copy_into_library((env.incoming / "a.dcm").string(), (env.library / "s/a.dcm").string(), env.allowed,
                                     env.app, staging);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("import-copy: failed to copy " + (env.incoming / "a.dcm").string() + " to " +
                                  (env.library / "s/a.dcm").string() + ": ",
                              0),
              0u)
        << r.error();
    EXPECT_EQ(tree(env.library), (std::vector<std::string>{"s"})) << "neither the copy nor its temporary file is left";
  }

  // A file standing where a folder must be made fails the copy before anything is written.
  write(env.library / "t", "x");
  auto blocked = env.copy(env.incoming / "a.dcm", (env.library / "t/a.dcm").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("import-copy: failed to open folder " + (env.library / "t").string(), 0), 0u)
      << blocked.error();
}

TEST(LibraryCopy, ALargeSparseFileIsCopiedWithItsHolesAndNothingElseChanges) {
  CopyEnv env;
  auto big = env.incoming / "big.dcm";
  write(big, "head");
  // 3 GiB: more than any whole-file read through the page could hold.
  fs::resize_file(big, (std::uintmax_t{3} << 30));
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((std::uintmax_t{3} << 30) - 4));
    f << "tail";
  }
  auto dest = env.library / "s/big.dcm";
  auto r = env.copy(big, dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size, std::uintmax_t{3} << 30);
  EXPECT_EQ(fs::file_size(dest), std::uintmax_t{3} << 30);
  std::ifstream in(dest, std::ios::binary);
  char head[4];
  in.read(head, 4);
  EXPECT_EQ(std::string(head, 4), "head");
  in.seekg(-4, std::ios::end);
  in.read(head, 4);
  EXPECT_EQ(std::string(head, 4), "tail");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 64 << 20) << "the holes stay holes";
}

TEST(LibraryCopy, DataBetweenHolesAndATrailingHoleArrivePlaceForPlace) {
  CopyEnv env;
  auto src = env.incoming / "holes.dcm";
  {
    std::ofstream f(src, std::ios::binary);
    f << std::string(5000, 'a');
    f.seekp(3 << 20);
    f << std::string(70000, 'b');
  }
  fs::resize_file(src, (8 << 20) + 3);
  auto dest = env.library / "holes.dcm";
  auto r = env.copy(src, dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(dest), read(src));
}

TEST(LibraryCopyBatch, EachFileIsCheckedAndCopiedOnItsOwnAndOneFailureTouchesNoOther) {
  CopyEnv env;
  std::string L = env.library.string();
  // Many files, so that the copies of the batch run side by side.
  std::vector<scan::LibraryCopyRequest> requests;
  for (int i = 0; i < 200; ++i) {
    write(env.incoming / ("f" + std::to_string(i)),
          std::string(static_cast<std::size_t>(1000 + i), static_cast<char>('a' + i % 26)));
    requests.push_back({(env.incoming / ("f" + std::to_string(i))).string(),
                        L + "/s" + std::to_string(i % 7) + "/" + std::to_string(i) + ".dcm"});
  }
  write(env.root / "secret/s.dcm", "secret");
  write(env.library / "there.dcm", "already here");
  write(env.incoming / "same-a", "first of two");
  write(env.incoming / "same-b", "second of two!");
  requests.insert(requests.begin() + 3, {(env.root / "secret/s.dcm").string(), L + "/secret.dcm"});
  requests.insert(requests.begin() + 50, {(env.incoming / "f1").string(), L + "/../viewer.db"});
  requests.insert(requests.begin() + 90, {(env.incoming / "f2").string(), L + "/there.dcm"});
  requests.insert(requests.begin() + 120, {(env.incoming / "missing").string(), L + "/missing.dcm"});
  requests.push_back({(env.incoming / "same-a").string(), L + "/same.dcm"});
  requests.push_back({(env.incoming / "same-b").string(), L + "/same.dcm"});

  auto results = scan::copy_batch_into_library(requests, env.allowed, env.app);
  ASSERT_EQ(results.size(), requests.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = results[i];
    const auto& q = requests[i];
    auto single_error = [&](const std::string& expected) {
      ASSERT_FALSE(r) << q.destination;
      EXPECT_EQ(r.error(), expected);
    };
    if (q.destination == L + "/secret.dcm") {
      single_error("import-copy: path is outside allowed scope: s.dcm");
    } else if (q.destination == L + "/../viewer.db") {
      single_error("import-copy: destination is outside the managed library: viewer.db");
    } else if (q.destination == L + "/missing.dcm") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind("import-copy: failed to access", 0), 0u) << r.error();
    } else if (q.destination == L + "/there.dcm") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->copied);
      EXPECT_EQ(r->size, 12u);
    } else if (q.destination == L + "/same.dcm") {
      ASSERT_TRUE(r) << r.error();
      copied += r->copied ? 1u : 0u;
    } else {
      ASSERT_TRUE(r) << q.destination << ": " << r.error();
      EXPECT_TRUE(r->copied);
      EXPECT_EQ(read(q.destination), read(q.source));
      EXPECT_EQ(r->size, fs::file_size(q.source));
    }
  }
  EXPECT_EQ(copied, 1u) << "of two copies to one destination, one is written and the other finds it there";
  EXPECT_TRUE(read(L + "/same.dcm") == "first of two" || read(L + "/same.dcm") == "second of two!");
  EXPECT_EQ(read(L + "/there.dcm"), "already here");
  EXPECT_FALSE(fs::exists(env.app.data_dir / "viewer.db"));
  EXPECT_FALSE(fs::exists(env.library / "secret.dcm"));
  for (const auto& name : tree(env.library)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  EXPECT_EQ(tree(env.library).size(), 7u + 200u + 2u) << "seven folders, the batch's files, there.dcm and same.dcm";
}

TEST(LibraryCopy, ATemporaryNameInUseIsPassedOverForTheNextFreeOne) {
  CopyEnv env;
  write(env.incoming / "a.dcm", "abc");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::vector<std::string> taken;
  for (int i = 0; i < 40; ++i) {
    taken.push_back(".a.dcm.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(now + i));
    write(env.library / taken.back(), "someone else's");
  }
  auto r = scan::copy_into_library((env.incoming / "a.dcm").string(), (env.library / "a.dcm").string(), env.allowed,
                                   env.app, scan::CopyStaging::Named);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->copied);
  EXPECT_EQ(read(env.library / "a.dcm"), "abc");
  for (const auto& name : taken) EXPECT_EQ(read(env.library / name), "someone else's");
}

// Copies racing for one destination, from two batches at once: whichever way the bytes are staged,
// one of them places its file, whole, and the other finds it there and leaves it alone.
TEST(LibraryCopyBatch, CopiesRacingForOneDestinationPlaceOneWholeFile) {
  CopyEnv env;
  // Large enough that both copies are under way together most of the time.
  const std::size_t size = std::size_t{8} << 20;
  write(env.incoming / "a.dcm", std::string(size, 'a'));
  write(env.incoming / "b.dcm", std::string(size, 'b'));
  for (auto staging : {scan::CopyStaging::Unnamed, scan::CopyStaging::Named}) {
    SCOPED_TRACE(staging == scan::CopyStaging::Unnamed ? "unnamed staging" : "named staging");
    for (int round = 0; round < 3; ++round) {
      const std::string dest =
          (env.library / "race" /
           (std::string(staging == scan::CopyStaging::Unnamed ? "u" : "n") + std::to_string(round)))
              .string();
      std::vector<Result<scan::LibraryCopyResult>> a, b;
      std::thread other([&] {
        b = scan::copy_batch_into_library({{(env.incoming / "b.dcm").string(), dest}}, env.allowed, env.app, staging);
      });
      a = scan::copy_batch_into_library({{(env.incoming / "a.dcm").string(), dest}}, env.allowed, env.app, staging);
      other.join();
      ASSERT_TRUE(a[0]) << a[0].error();
      ASSERT_TRUE(b[0]) << b[0].error();
      EXPECT_EQ(int(a[0]->copied) + int(b[0]->copied), 1) << "one copy is placed, the other finds it";
      std::string placed = read(dest);
      EXPECT_TRUE(placed == std::string(size, a[0]->copied ? 'a' : 'b')) << "the file placed is whole and the winner's";
      EXPECT_EQ(a[0]->size, size);
      EXPECT_EQ(b[0]->size, size);
    }
  }
  EXPECT_EQ(tree(env.library),
            (std::vector<std::string>{"race", "race/n0", "race/n1", "race/n2", "race/u0", "race/u1", "race/u2"}));
}

// A batch opens most sources straight beneath their allowed root; whatever a source's spelling or
// the links on its way, it is judged as the full resolution judges it, and the bytes copied are
// those of the file that resolution names.
TEST(LibraryCopyBatch, EachSourceIsJudgedAsTheFullResolutionJudgesIt) {
  CopyEnv env;
  const std::string I = env.incoming.string();
  const std::string L = env.library.string();
  write(env.incoming / "x/s.dcm", "inside x");
  write(env.incoming / "a/f.dcm", "inside a");
  write(env.root / "incomingAx/s.dcm", "outside, beside the root");
  write(env.root / "outside/secret.dcm", "outside");
  fs::create_directory_symlink("../outside", env.incoming / "up");
  fs::create_directory_symlink("a", env.incoming / "side");
  fs::create_symlink("../x/s.dcm", env.incoming / "a/flink.dcm");
  struct Case {
    std::string source;
    const char* copied;  // the bytes expected at the destination, or nullptr for a refusal
  };
  const std::vector<Case> cases = {
      {I + "/x/s.dcm", "inside x"},     {env.root.string() + "/incomingAx/s.dcm", nullptr},
      {I + "/up/secret.dcm", nullptr},  {I + "/side/f.dcm", "inside a"},
      {I + "/a/flink.dcm", "inside x"}, {I + "/a/../x/s.dcm", "inside x"},
      {I + "//x/s.dcm", "inside x"},    {I + "/a/../../outside/secret.dcm", nullptr},
      {I + "/x/s.dcm/", nullptr},
  };
  std::vector<scan::LibraryCopyRequest> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) requests.push_back({cases[i].source, L + "/j/" + std::to_string(i)});
  auto results = scan::copy_batch_into_library(requests, env.allowed, env.app);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto full = path_util::resolve_within_scope(c.source, "import-copy", env.allowed);
    EXPECT_EQ(static_cast<bool>(full), c.copied != nullptr) << c.source;
    if (c.copied) {
      ASSERT_TRUE(results[i]) << c.source << ": " << results[i].error();
      EXPECT_EQ(read(requests[i].destination), c.copied) << c.source;
    } else {
      ASSERT_FALSE(results[i]) << c.source;
      if (!full) {
        EXPECT_EQ(results[i].error(), full.error()) << c.source;
      }
      EXPECT_FALSE(fs::exists(requests[i].destination)) << c.source;
    }
  }
}

// A batch resolves each source folder and opens each destination folder once per copying thread;
// each file is still checked on its own: a link among ordinary files of one folder is resolved
// and judged like any other source, and a folder that turned into a link is never followed.
TEST(LibraryCopyBatch, FilesOfOneFolderAreStillCheckedEachOnItsOwn) {
  CopyEnv env;
  std::string L = env.library.string();
  auto series = env.incoming / "series";
  write(env.root / "secret/s.dcm", "secret");
  write(env.incoming / "other/b.dcm", "reached through a link");
  std::vector<scan::LibraryCopyRequest> requests;
  for (int i = 0; i < 40; ++i) {
    write(series / (std::to_string(i) + ".dcm"), "file " + std::to_string(i));
    requests.push_back({(series / (std::to_string(i) + ".dcm")).string(), L + "/st/se/" + std::to_string(i) + ".dcm"});
  }
  fs::create_symlink(env.root / "secret/s.dcm", series / "out.dcm");
  fs::create_symlink(env.incoming / "other/b.dcm", series / "in.dcm");
  // Each after ordinary files of the same folder, whichever thread takes it.
  requests.push_back({(series / "out.dcm").string(), L + "/st/se/out.dcm"});
  requests.push_back({(series / "in.dcm").string(), L + "/st/se/in.dcm"});
  requests.push_back({(series / "missing.dcm").string(), L + "/st/se/missing.dcm"});
  requests.push_back({(series / ".." / "series" / "0.dcm").string(), L + "/st/se/again.dcm"});

  auto results = scan::copy_batch_into_library(requests, env.allowed, env.app);
  ASSERT_EQ(results.size(), requests.size());
  for (std::size_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    EXPECT_EQ(read(L + "/st/se/" + std::to_string(i) + ".dcm"), "file " + std::to_string(i));
  }
  ASSERT_FALSE(results[40]);
  EXPECT_EQ(results[40].error(), "import-copy: path is outside allowed scope: out.dcm");
  EXPECT_FALSE(fs::exists(L + "/st/se/out.dcm"));
  ASSERT_TRUE(results[41]) << results[41].error();
  EXPECT_EQ(read(L + "/st/se/in.dcm"), "reached through a link");
  ASSERT_FALSE(results[42]);
  EXPECT_EQ(results[42].error().rfind("import-copy: failed to access", 0), 0u) << results[42].error();
  ASSERT_TRUE(results[43]) << results[43].error();
  EXPECT_EQ(read(L + "/st/se/again.dcm"), "file 0");

  // A destination folder that became a link since a batch opened it is not followed by the next.
  fs::create_directories(env.root / "elsewhere");
  fs::remove_all(env.library / "st");
  fs::create_symlink(env.root / "elsewhere", env.library / "st");
  auto later = scan::copy_batch_into_library({{(series / "1.dcm").string(), L + "/st/se/x.dcm"}}, env.allowed, env.app);
  ASSERT_FALSE(later[0]);
  EXPECT_EQ(later[0].error().rfind("import-copy: failed to open folder " + (env.library / "st").string(), 0), 0u)
      << later[0].error();
  EXPECT_TRUE(tree(env.root / "elsewhere").empty());
}

// Open folders are bounded per thread: a batch spread over far more folders than the process may
// hold descriptors still copies every file.
TEST(LibraryCopyBatch, ABatchOverManyFoldersStaysWithinTheDescriptorLimit) {
  CopyEnv env;
  std::string L = env.library.string();
  std::vector<scan::LibraryCopyRequest> requests;
  for (int i = 0; i < 600; ++i) {
    auto source = env.incoming / ("f" + std::to_string(i));
    write(source, std::to_string(i));
    requests.push_back({source.string(), L + "/s" + std::to_string(i) + "/r/" + std::to_string(i) + ".dcm"});
  }
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = 400;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  auto results = scan::copy_batch_into_library(requests, env.allowed, env.app);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_EQ(results.size(), requests.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error();
    EXPECT_EQ(read(requests[i].destination), std::to_string(i));
  }
}

TEST(LibraryCopyBatch, WithoutALibraryEveryFileFails) {
  CopyEnv env;
  write(env.incoming / "a.dcm", "abc");
  fs::remove_all(env.library);
  auto results = scan::copy_batch_into_library({{(env.incoming / "a.dcm").string(), env.library.string() + "/a.dcm"},
                                                {(env.incoming / "a.dcm").string(), env.library.string() + "/b.dcm"}},
                                               env.allowed, env.app);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("import-copy: the managed library is unavailable: ", 0), 0u) << r.error();
  }
  EXPECT_TRUE(scan::copy_batch_into_library({}, env.allowed, env.app).empty());
}

}  // namespace

namespace {

struct TwinCase {
  const char* name;
  std::string there;   // already at the destination
  std::string source;  // copied onto it
  bool identical;
};

class LibraryCopyTwins : public ::testing::TestWithParam<TwinCase> {};

// Two instances whose UIDs are cut or sanitised to one file name meet at one destination; only the
// bytes tell a second copy of the same file from a different instance of the same size.
TEST_P(LibraryCopyTwins, AFileAlreadyThereIsIdenticalOnlyWhenItsBytesAreTheSame) {
  const auto& c = GetParam();
  CopyEnv env;
  write(env.incoming / "in.dcm", c.source);
  write(env.library / "1.2_3/4/5.dcm", c.there);
  for (auto staging : {scan::CopyStaging::Unnamed, scan::CopyStaging::Named}) {
    auto single = scan::copy_into_library((env.incoming / "in.dcm").string(), (env.library / "1.2_3/4/5.dcm").string(),
                                          env.allowed, env.app, staging);
    ASSERT_TRUE(single) << single.error();
    EXPECT_FALSE(single->copied);
    EXPECT_EQ(single->identical, c.identical);
    EXPECT_EQ(single->size, c.there.size());
    auto batch =
        scan::copy_batch_into_library({{(env.incoming / "in.dcm").string(), (env.library / "1.2_3/4/5.dcm").string()}},
                                      env.allowed, env.app, staging);
    ASSERT_TRUE(batch[0]) << batch[0].error();
    EXPECT_EQ(batch[0]->identical, c.identical);
  }
  EXPECT_EQ(read(env.library / "1.2_3/4/5.dcm"), c.there) << "what is there is never replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryCopyTwins,
    ::testing::Values(TwinCase{"same_bytes", "DICM same instance", "DICM same instance", true},
                      TwinCase{"same_size_other_bytes", "DICM instance 1.2-3", "DICM instance 1.2_3", false},
                      TwinCase{"differ_in_the_last_byte_past_a_chunk", std::string(3u << 20, 'x') + "a",
                               std::string(3u << 20, 'x') + "b", false},
                      TwinCase{"same_large", std::string((2u << 20) + 7, 'q'), std::string((2u << 20) + 7, 'q'), true},
                      TwinCase{"other_size", "short", "a longer file", false}, TwinCase{"both_empty", "", "", true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace

TEST(LibraryCopyBatch, AStopStopsEveryCopyingThreadBeforeItsNextFile) {
  CopyEnv env;
  std::string L = env.library.string();
  std::vector<scan::LibraryCopyRequest> requests;
  for (int i = 0; i < 400; ++i) {
    write(env.incoming / ("f" + std::to_string(i)), std::string(2000, static_cast<char>('a' + i % 26)));
    // Many folders, so that every copying thread has runs of its own to take.
    requests.push_back({(env.incoming / ("f" + std::to_string(i))).string(),
                        L + "/s" + std::to_string(i % 40) + "/" + std::to_string(i) + ".dcm"});
  }
  // The stop is asked once as the batch begins and then before each file: the first file goes
  // ahead, every later one is stopped, whichever thread asks.
  std::atomic<int> asked{0};
  auto results = scan::copy_batch_into_library(requests, env.allowed, env.app, scan::CopyStaging::Unnamed,
                                               [&] { return asked.fetch_add(1) >= 2; });
  std::size_t copied = 0;
  std::size_t aborted = 0;
  for (const auto& r : results) {
    if (r && r->copied) ++copied;
    if (!r && r.error() == scan::kCopyAbortedText) ++aborted;
  }
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(aborted, requests.size() - 1);
  std::size_t placed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(env.library)) placed += entry.is_regular_file() ? 1u : 0u;
  EXPECT_EQ(placed, 1u) << "nothing but the one file was copied";

  // Without a stop (or one that never answers true) the batch copies everything.
  auto rest =
      scan::copy_batch_into_library(requests, env.allowed, env.app, scan::CopyStaging::Unnamed, [] { return false; });
  std::size_t now_copied = 0;
  for (const auto& r : rest) now_copied += (r && r->copied) ? 1u : 0u;
  EXPECT_EQ(now_copied, requests.size() - 1);

  // Stopped before it began: nothing is started, and a missing library is never even looked for.
  env.app.data_dir = env.root / "gone";
  auto stopped =
      scan::copy_batch_into_library(requests, env.allowed, env.app, scan::CopyStaging::Unnamed, [] { return true; });
  for (const auto& r : stopped) EXPECT_EQ(r ? std::string("copied") : r.error(), scan::kCopyAbortedText);
}
