// How a batch copy in flight learns that its import was aborted.

#include "scan/copy_cancel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(CopyCancels, ACancelReachesTheBatchesRunningAndThoseStillOnTheirWay) {
  scan::CopyCancels cancels;
  // flag_for hands out a shared atomic flag per token. The cancel below reaching both running and
  // same shows that one token maps to one flag.
  auto running = cancels.flag_for("import-a");
  auto same = cancels.flag_for("import-a");
  auto other = cancels.flag_for("import-b");
  EXPECT_FALSE(running->load());
  cancels.cancel("import-a");
  EXPECT_TRUE(running->load());
  EXPECT_TRUE(same->load()) << "every batch of the token shares the flag";
  EXPECT_FALSE(other->load());
  // A flag requested after the cancel starts out set, so a batch that arrives late still stops.
  EXPECT_TRUE(cancels.flag_for("import-a")->load()) << "a batch that crossed the cancel on its way";
  cancels.cancel("import-c");
  EXPECT_TRUE(cancels.flag_for("import-c")->load()) << "a cancel that came before any batch";
}

TEST(CopyCancels, AnEmptyTokenIsNeverCancelledAndOldCancelsAreForgottenPastTheirBound) {
  scan::CopyCancels cancels;
  cancels.cancel("");
  // Cancelling the empty token has no effect, and its flag stays false.
  EXPECT_FALSE(cancels.flag_for("")->load());
  cancels.cancel("first");
  // After 257 distinct cancels, the oldest is forgotten and the 256 newest are kept, so a flag for
  // "first" requested now starts unset.
  for (int i = 0; i < 256; ++i) cancels.cancel("later-" + std::to_string(i));
  EXPECT_FALSE(cancels.flag_for("first")->load());
  EXPECT_TRUE(cancels.flag_for("later-0")->load());
  EXPECT_TRUE(cancels.flag_for("later-255")->load());
}

TEST(CopyCancels, AWaitForACancelEndsAtTheCancelOfItsOwnToken) {
  scan::CopyCancels cancels;
  auto before = cancels.flag_for("import-early");
  cancels.cancel("import-early");
  cancels.wait_for_cancel(before);  // already cancelled: returns at once
  auto flag = cancels.flag_for("import-a");
  std::atomic<bool> waiting{false};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    waiting = true;
    cancels.wait_for_cancel(flag);
    ended = true;
  });
  while (!waiting) std::this_thread::yield();
  cancels.cancel("import-b");
  cancels.cancel("import-a");
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(flag->load());
}

}  // namespace
