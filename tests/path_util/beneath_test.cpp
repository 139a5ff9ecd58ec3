#include "path_util/beneath.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct Tree : ::testing::Test {
  TempDir tmp;
  fs::path root;
  fs::path outside;
  void SetUp() override {
    root = fs::canonical(tmp.path()) / "root";
    outside = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(root / "a/b");
    fs::create_directories(outside / "b");
    std::ofstream(root / "a/b/f.txt") << "inside";
    std::ofstream(outside / "b/f.txt") << "OUTSIDE";
    std::ofstream(outside / "f.txt") << "OUTSIDE";
  }
};

TEST_F(Tree, OpensTheCheckedPathAndNothingElse) {
  auto fd = beneath::open(root, root / "a/b/f.txt", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().text;
  EXPECT_EQ(read_fd(fd->get()), "inside");
  auto parent = beneath::open_parent(root, root / "a/b/f.txt");
  ASSERT_TRUE(parent) << parent.error().text;
  EXPECT_EQ(::faccessat(parent->get(), "f.txt", F_OK, 0), 0);
  // Paths that are not below the root are refused before anything is opened.
  for (const auto& p : {outside / "f.txt", root / "../outside/f.txt", fs::path("a/b/f.txt")}) {
    auto refused = beneath::open(root, p, O_RDONLY);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().code, EXDEV) << p;
  }
}

// The check saw plain folders; then a folder, and separately the file itself, became links to
// the same names outside. The open fails instead of reading the outside file.
TEST_F(Tree, AComponentSwappedForALinkAfterTheCheckIsRefused) {
  struct Case {
    const char* name;
    fs::path replaced;
    fs::path link_target;
  };
  for (const auto& c : std::vector<Case>{{"folder", root / "a/b", outside / "b"},
                                         {"file", root / "a/b/f.txt", outside / "f.txt"},
                                         {"upper folder", root / "a", outside}}) {
    fs::remove_all(root / "a");
    fs::create_directories(root / "a/b");
    std::ofstream(root / "a/b/f.txt") << "inside";
    fs::remove_all(c.replaced);
    fs::create_symlink(c.link_target, c.replaced);
    auto fd = beneath::open(root, root / "a/b/f.txt", O_RDONLY);
    ASSERT_FALSE(fd) << c.name << " was followed";
    EXPECT_TRUE(fd.error().code == ELOOP || fd.error().code == ENOTDIR) << c.name << ": " << fd.error().text;
    auto parent = beneath::open_parent(root, root / "a/b/f.txt");
    if (c.replaced != root / "a/b/f.txt") {
      EXPECT_FALSE(parent) << c.name;
    }
  }
}

// A folder of the checked path and a link to outside trade places over and over while the same
// canonical path is opened: every open reads the inside file or fails, never the outside one.
TEST_F(Tree, AFolderFlippingWithALinkNeverLeadsOut) {
  fs::create_directories(root / "d");
  std::ofstream(root / "d/f.txt") << "inside";
  fs::create_directory_symlink(outside, root / ".other");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (root / "d").c_str(), AT_FDCWD, (root / ".other").c_str(), RENAME_EXCHANGE), 0);
    }
  });
  int inside = 0;
  for (int i = 0; i < 3000; ++i) {
    auto fd = beneath::open(root, root / "d/f.txt", O_RDONLY);
    if (!fd) continue;
    auto text = read_fd(fd->get());
    ASSERT_EQ(text, "inside") << "read a file outside the root";
    ++inside;
  }
  stop = true;
  flipper.join();
  EXPECT_GT(inside, 0);
}

}  // namespace
