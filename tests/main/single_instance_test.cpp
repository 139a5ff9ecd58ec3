#include "main/single_instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

using namespace single_instance;

TEST(SingleInstance, SecondHolderIsRefusedAndTheLockDiesWithItsProcess) {
  TempDir tmp;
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
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(acquire_single_instance_lock(path).outcome, Outcome::AlreadyRunning);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  auto mine = acquire_single_instance_lock(path);
  EXPECT_EQ(mine.outcome, Outcome::Locked);
  EXPECT_TRUE(std::filesystem::exists(path));
  close(mine.fd);
}

TEST(SingleInstance, AnUnopenableLocationCannotBeVerified) {
  TempDir tmp;
  auto r = acquire_single_instance_lock(tmp.path() / "missing-dir" / "x.lock");
  EXPECT_EQ(r.outcome, Outcome::CannotVerify);
  EXPECT_EQ(r.message.rfind("macOS instance lock could not be opened: No such file or directory (os error 2)", 0), 0u)
      << r.message;
}
