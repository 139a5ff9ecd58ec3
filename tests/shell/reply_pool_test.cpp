#include "shell/reuse/reply_pool.hpp"

#include "shell/reuse/read_buffers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

std::vector<std::uint8_t> read_back(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EXPECT_EQ(pread(fd, out.data(), n, 0), static_cast<ssize_t>(n));
  return out;
}

}  // namespace

TEST(ReplyPool, CapacitiesShareNearbySizesAndWasteAtMostAQuarter) {
  struct Case {
    std::size_t size, capacity;
  } cases[] = {
      {1, 64 * KiB},       {64 * KiB, 64 * KiB}, {64 * KiB + 1, 80 * KiB}, {512 * KiB, 512 * KiB},
      {525800, 640 * KiB}, {8 * MiB, 8 * MiB},   {8 * MiB + 1, 10 * MiB},  {15 * MiB, 16 * MiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reuse::ReplyPool::capacity_for(c.size), c.capacity) << c.size;
  }
  for (std::size_t n = 1; n < 40 * MiB; n = n * 3 + 7) {
    std::size_t cap = reuse::ReplyPool::capacity_for(n);
    EXPECT_GE(cap, n);
    EXPECT_LE(cap, std::max<std::size_t>(64 * KiB, n + n / 4 + 1)) << n;
  }
}

TEST(ReplyPool, ABufferIsWrittenAgainOnlyAfterItsRelease) {
  reuse::ReplyPool pool(16 * MiB, 48 * MiB);
  auto a = bytes(300 * KiB, 1);
  auto b = bytes(300 * KiB, 2);
  auto first = pool.fill(a.data(), a.size());
  ASSERT_GE(first.fd, 0);
  auto second = pool.fill(b.data(), b.size());
  ASSERT_GE(second.fd, 0);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(pool.lent_count(), 2u);
  // The first reply's bytes are still there after the second was written.
  EXPECT_EQ(read_back(first.fd, a.size()), a);
  EXPECT_EQ(read_back(second.fd, b.size()), b);

  pool.release(first.id);
  pool.release(first.id);  // twice: no effect
  pool.release(12345);     // never lent: no effect
  EXPECT_EQ(pool.lent_count(), 1u);
  auto third = pool.fill(b.data(), 200 * KiB);
  ASSERT_GE(third.fd, 0);
  EXPECT_EQ(third.id, first.id);  // the released buffer, not a new one
  EXPECT_EQ(pool.total_capacity(), 2 * reuse::ReplyPool::capacity_for(300 * KiB));
  EXPECT_EQ(read_back(third.fd, 200 * KiB), std::vector<std::uint8_t>(b.begin(), b.begin() + 200 * KiB));
  for (int fd : {first.fd, second.fd, third.fd}) close(fd);
}

TEST(ReplyPool, TheSizeIsSealedButTheProgramCanWriteAgain) {
  reuse::ReplyPool pool(16 * MiB, 48 * MiB);
  auto a = bytes(100 * KiB, 3);
  auto lease = pool.fill(a.data(), a.size());
  ASSERT_GE(lease.fd, 0);
  int seals = fcntl(lease.fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_EQ(seals & F_SEAL_WRITE, 0);
  EXPECT_NE(ftruncate(lease.fd, 10), 0);
  EXPECT_NE(fcntl(lease.fd, F_ADD_SEALS, F_SEAL_WRITE), 0);  // the other side cannot stop the pool
  close(lease.fd);
}

TEST(ReplyPool, StaysWithinItsBoundAndLeavesWhatItCannotHold) {
  reuse::ReplyPool pool(4 * MiB, 8 * MiB);
  auto big = bytes(4 * MiB, 4);
  auto small = bytes(1 * MiB, 5);
  EXPECT_LT(pool.fill(big.data(), 4 * MiB + 1).fd, 0);  // larger than the pool takes
  EXPECT_LT(pool.fill(big.data(), 0).fd, 0);
  auto s1 = pool.fill(small.data(), small.size());
  auto s2 = pool.fill(small.data(), small.size());
  ASSERT_GE(s1.fd, 0);
  ASSERT_GE(s2.fd, 0);
  auto b1 = pool.fill(big.data(), big.size());
  ASSERT_GE(b1.fd, 0);
  EXPECT_EQ(pool.total_capacity(), 6 * MiB);
  // All lent and no room: the caller falls back.
  EXPECT_LT(pool.fill(big.data(), big.size()).fd, 0);
  // Free small buffers make room for a large one.
  pool.release(s1.id);
  pool.release(s2.id);
  auto b2 = pool.fill(big.data(), big.size());
  ASSERT_GE(b2.fd, 0);
  EXPECT_LE(pool.total_capacity(), 8 * MiB);
  EXPECT_EQ(read_back(b1.fd, big.size()), big);
  EXPECT_EQ(read_back(b2.fd, big.size()), big);
  // A web process that went away never releases: its buffers leave the pool, the rest stay.
  pool.release(b2.id);
  pool.forget_lent();
  EXPECT_EQ(pool.lent_count(), 0u);
  EXPECT_EQ(pool.total_capacity(), 4 * MiB);
  pool.release(b1.id);  // a late release of a forgotten buffer changes nothing
  EXPECT_EQ(pool.lent_count(), 0u);
  for (int fd : {s1.fd, s2.fd, b1.fd, b2.fd}) close(fd);
}

TEST(ReplyPool, HoldsAtMostItsNumberOfBuffers) {
  reuse::ReplyPool pool(16 * MiB, 48 * MiB, 3);
  auto a = bytes(100 * KiB, 6);
  std::vector<reuse::ReplyPool::Lease> held;
  for (int k = 0; k < 3; ++k) held.push_back(pool.fill(a.data(), a.size()));
  for (const auto& l : held) ASSERT_GE(l.fd, 0);
  EXPECT_LT(pool.fill(a.data(), a.size()).fd, 0);  // all three lent: the caller falls back
  EXPECT_EQ(pool.buffer_count(), 3u);
  pool.release(held[0].id);
  auto bigger = bytes(300 * KiB, 7);
  auto replaced = pool.fill(bigger.data(), bigger.size());  // the free small one makes room
  ASSERT_GE(replaced.fd, 0);
  EXPECT_EQ(pool.buffer_count(), 3u);
  EXPECT_EQ(read_back(replaced.fd, bigger.size()), bigger);
  for (const auto& l : held) close(l.fd);
  close(replaced.fd);
}

TEST(ByteRecycler, ALargeReadOnAnyThreadReusesTheSmallestBufferGivenBack) {
  auto small = reuse::read_buffers::take(2 * MiB);
  auto large = reuse::read_buffers::take(6 * MiB);
  small[5] = 42;
  const auto* small_memory = small.data();
  const auto* large_memory = large.data();
  // Given back on other threads than the one that takes them again.
  std::thread([&] { reuse::read_buffers::give(std::move(large)); }).join();
  std::thread([&] { reuse::read_buffers::give(std::move(small)); }).join();
  EXPECT_EQ(reuse::read_buffers::kept_count(), 2u);
  auto fits_small = reuse::read_buffers::take(1 * MiB);
  EXPECT_EQ(fits_small.data(), small_memory);  // the smallest that holds it
  EXPECT_EQ(fits_small.size(), 1 * MiB);
  EXPECT_EQ(fits_small[5], 0);  // and zero, as a new buffer
  auto fits_large = reuse::read_buffers::take(3 * MiB);
  EXPECT_EQ(fits_large.data(), large_memory);
  auto fresh = reuse::read_buffers::take(3 * MiB);  // nothing kept is left: fresh memory
  EXPECT_EQ(fresh.size(), 3 * MiB);
  EXPECT_EQ(reuse::read_buffers::kept_count(), 0u);
  // Too small or too large to keep: not kept.
  reuse::read_buffers::give(std::vector<std::uint8_t>(4 * KiB));
  reuse::read_buffers::give(std::vector<std::uint8_t>(reuse::read_buffers::largest + 1));
  EXPECT_EQ(reuse::read_buffers::kept_count(), 0u);
  for (auto* b : {&fits_small, &fits_large, &fresh}) reuse::read_buffers::give(std::move(*b));
  EXPECT_EQ(reuse::read_buffers::kept_count(), 3u);
  // Reads outside the kept sizes take fresh memory and leave what is kept alone.
  EXPECT_EQ(reuse::read_buffers::take(100 * KiB).size(), 100 * KiB);
  EXPECT_EQ(reuse::read_buffers::kept_count(), 3u);
  while (reuse::read_buffers::kept_count() > 0) reuse::read_buffers::take(reuse::read_buffers::smallest);
}

TEST(ByteRecycler, KeepsNoMoreThanTheBoundAndLetsSmallerBuffersGoFirst) {
  ASSERT_EQ(reuse::read_buffers::kept_count(), 0u);
  // Buffers given back from many threads at once.
  constexpr int threads = 8;
  std::vector<std::thread> workers;
  for (int k = 0; k < threads; ++k) {
    workers.emplace_back([] {
      reuse::read_buffers::give(std::vector<std::uint8_t>(reuse::read_buffers::smallest));
      reuse::read_buffers::give(std::vector<std::uint8_t>(reuse::read_buffers::largest));
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_LE(reuse::read_buffers::kept_total(), reuse::read_buffers::bound);
  EXPECT_LE(reuse::read_buffers::kept_count(), reuse::read_buffers::most);
  // The largest ones stayed: as many as the bound holds.
  EXPECT_EQ(reuse::read_buffers::kept_total(),
            (reuse::read_buffers::bound / reuse::read_buffers::largest) * reuse::read_buffers::largest);
  // A smaller buffer does not push a larger one out.
  reuse::read_buffers::give(std::vector<std::uint8_t>(reuse::read_buffers::smallest));
  EXPECT_EQ(reuse::read_buffers::kept_total(),
            (reuse::read_buffers::bound / reuse::read_buffers::largest) * reuse::read_buffers::largest);
  while (reuse::read_buffers::kept_count() > 0) reuse::read_buffers::take(reuse::read_buffers::smallest);
  EXPECT_EQ(reuse::read_buffers::kept_total(), 0u);
}

TEST(ReplyPool, BuffersIdleForTheGivenTimeAreLetGoButNeverALentOne) {
  using Clock = reuse::ReplyPool::Clock;
  reuse::ReplyPool pool(16 * MiB, 48 * MiB);
  auto a = bytes(300 * KiB, 1);
  auto first = pool.fill(a.data(), a.size());
  auto second = pool.fill(a.data(), a.size());
  ASSERT_GE(first.fd, 0);
  ASSERT_GE(second.fd, 0);
  close(first.fd);
  close(second.fd);
  pool.release(first.id);
  const auto idle = std::chrono::seconds(5);
  // Just used: nothing goes yet.
  EXPECT_EQ(pool.trim_idle(Clock::now(), idle), 0u);
  EXPECT_EQ(pool.buffer_count(), 2u);
  // Idle long enough: the free buffer goes, the lent one stays however old.
  auto later = Clock::now() + idle;
  EXPECT_EQ(pool.trim_idle(later, idle), reuse::ReplyPool::capacity_for(a.size()));
  EXPECT_EQ(pool.buffer_count(), 1u);
  EXPECT_EQ(pool.lent_count(), 1u);
  // Released, it is idle from its release on.
  pool.release(second.id);
  EXPECT_EQ(pool.trim_idle(Clock::now(), idle), 0u);
  EXPECT_EQ(pool.trim_idle(Clock::now() + idle, idle), reuse::ReplyPool::capacity_for(a.size()));
  EXPECT_EQ(pool.total_capacity(), 0u);
  // The pool goes on serving replies after a trim.
  auto third = pool.fill(a.data(), a.size());
  ASSERT_GE(third.fd, 0);
  EXPECT_EQ(read_back(third.fd, a.size()), a);
  close(third.fd);
}
