/*
 * Tests the single-instance lock. lock_file_path builds a lock-file name from an identifier, and
 * the acquire calls return Locked with an open descriptor, AlreadyRunning, or CannotVerify with an
 * OS-style message. The lock is held through the open descriptor, not through the file's
 * existence, so a killed holder frees it. Given a shared temporary folder, the code uses a private
 * per-user subfolder and refuses links, open permissions and other owners.
 */
#include "main/single_instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "test_support/temp_dir.hpp"

using namespace single_instance;

TEST(SingleInstance, SecondHolderIsRefusedAndTheLockDiesWithItsProcess) {
  TempDir tmp;
  // The name is the identifier plus ".single-instance.lock", placed directly in the given folder.
  auto path = lock_file_path(tmp.path(), "org.example.viewer");
  EXPECT_EQ(path.filename(), "org.example.viewer.single-instance.lock");

  // Another process takes the lock and is killed while holding it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto held = acquire_single_instance_lock(path);
    char c = held.outcome == Outcome::Locked ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // The child never closes or unlocks; it waits until it is killed, so the lock can only be
    // released by the process ending.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // Refused while the child lives, even though the parent is a different process.
  EXPECT_EQ(acquire_single_instance_lock(path).outcome, Outcome::AlreadyRunning);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  auto mine = acquire_single_instance_lock(path);
  EXPECT_EQ(mine.outcome, Outcome::Locked);
  // The file outlives the killed holder; the lock is free anyway, which shows that its existence
  // is not the signal.
  EXPECT_TRUE(std::filesystem::exists(path));
  // The caller owns the returned descriptor; closing it releases the lock.
  close(mine.fd);
}

TEST(SingleInstance, AnUnopenableLocationCannotBeVerified) {
  TempDir tmp;
  // The missing parent folder is not created; the message carries the OS error text and number.
  auto r = acquire_single_instance_lock(tmp.path() / "missing-dir" / "x.lock");
  EXPECT_EQ(r.outcome, Outcome::CannotVerify);
  EXPECT_EQ(r.message.rfind("macOS instance lock could not be opened: No such file or directory (os error 2)", 0), 0u)
      << r.message;
}

TEST(SingleInstance, SharedTemporaryFolderGetsAPrivateFolderOfTheUser) {
  TempDir shared;
  ::chmod(shared.path().c_str(), 01777);
  // Private subfolder name: identifier, hyphen, effective user id.
  auto own = shared.path() / ("org.example.viewer-" + std::to_string(geteuid()));
  {
    auto held = acquire_single_instance_lock_in(shared.path(), false, "org.example.viewer");
    ASSERT_EQ(held.outcome, Outcome::Locked) << held.message;
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The subfolder is made with mode 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(own / "org.example.viewer.single-instance.lock"));
    EXPECT_EQ(acquire_single_instance_lock_in(shared.path(), false, "org.example.viewer").outcome,
              Outcome::AlreadyRunning);
    close(held.fd);
  }
  // A private folder is used as it is.
  TempDir runtime;
  // With true, the folder is private and the lock file goes straight into it.
  auto direct = acquire_single_instance_lock_in(runtime.path(), true, "org.example.viewer");
  ASSERT_EQ(direct.outcome, Outcome::Locked);
  EXPECT_TRUE(std::filesystem::exists(runtime.path() / "org.example.viewer.single-instance.lock"));
  close(direct.fd);
}

TEST(SingleInstance, PlantedFoldersAndLinksAreNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& own, const std::filesystem::path& elsewhere)> plant;
    // The OS error text or the code's own reason expected in the message.
    const char* message;  // what follows "macOS instance lock could not be opened: "
  };
  const std::vector<Case> cases{
      {"folder link", [](auto& own, auto& elsewhere) { std::filesystem::create_directory_symlink(elsewhere, own); },
       "Not a directory"},
      {"open folder",
       [](auto& own, auto&) {
         std::filesystem::create_directory(own);
         ::chmod(own.c_str(), 0755);
       },
       "is open to other users"},
      {"file", [](auto& own, auto&) { std::ofstream(own.string()) << "x"; }, "Not a directory"},
      {"lock link",
       [](auto& own, auto& elsewhere) {
         std::filesystem::create_directory(own);
         ::chmod(own.c_str(), 0700);
         // The lock path is a symbolic link into the other folder, which the open refuses.
         std::filesystem::create_symlink(elsewhere / "victim", own / "org.example.viewer.single-instance.lock");
       },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    TempDir shared;
    TempDir elsewhere;
    auto own = shared.path() / ("org.example.viewer-" + std::to_string(geteuid()));
    c.plant(own, elsewhere.path());
    auto r = acquire_single_instance_lock_in(shared.path(), false, "org.example.viewer");
    EXPECT_EQ(r.outcome, Outcome::CannotVerify) << c.name;
    EXPECT_EQ(r.message.rfind("macOS instance lock could not be opened: ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.name << ": " << r.message;
    // The other folder stays empty, so nothing is created through a link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << c.name << ": nothing is made through a link";
  }
}

TEST(SingleInstance, FolderOfAnotherUserIsNotUsed) {
  // Only root can hand a folder to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  TempDir shared;
  auto own = shared.path() / ("org.example.viewer-" + std::to_string(geteuid()));
  std::filesystem::create_directory(own);
  ::chmod(own.c_str(), 0700);
  // The folder has the right mode but another owner, which alone is enough to refuse it.
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  auto r = acquire_single_instance_lock_in(shared.path(), false, "org.example.viewer");
  EXPECT_EQ(r.outcome, Outcome::CannotVerify);
  EXPECT_NE(r.message.find("belongs to another user"), std::string::npos) << r.message;
}
