/*
 * Checks that the usable processor count is the smallest of the online count, the affinity mask
 * and each cgroup v2 cpu.max quota, and that the helper pool is sized from that count.
 * Parameterized cases feed hand-made ProcessorLimits to usable_processors and
 * decode::default_helper_count. A fixture builds a small cgroup tree on disk for
 * read_cpu_max_chain. The last two tests read this process's own limits, one of them after pinning
 * the thread to a single processor.
 */
#include "common/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "decode/helper_pool.hpp"

namespace {

namespace fs = std::filesystem;

// The limits are, in order: online processors, affinity count (nullopt or 0 for no limit) and the
// cpu.max texts, nearest group first. usable and helpers are the expected results.
struct LimitCase {
  const char* name;
  common::ProcessorLimits limits;
  std::size_t usable;
  std::size_t helpers;
};

class UsableProcessors : public ::testing::TestWithParam<LimitCase> {};

TEST_P(UsableProcessors, TakesTheTightestLimit) {
  const auto& c = GetParam();
  EXPECT_EQ(common::usable_processors(c.limits), c.usable);
  EXPECT_EQ(decode::default_helper_count(c.limits), c.helpers);
}

// A quota text is quota over period rounded up, so 150000/100000 gives 2 and 20000/100000 gives 1.
// The tightest text in the chain wins wherever it sits. Empty, non-numeric, zero-period and
// negative texts are ignored. Across these cases the pool is the usable count held between 2 and
// 8, so one processor sizes two helpers and 32 processors size eight.
INSTANTIATE_TEST_SUITE_P(
    Limits, UsableProcessors,
    ::testing::Values(
        LimitCase{"machine_only", {8, std::nullopt, {}}, 8, 8}, LimitCase{"affinity_of_four", {8, 4, {}}, 4, 4},
        LimitCase{"affinity_of_one", {8, 1, {}}, 1, 2}, LimitCase{"unreadable_affinity_is_no_limit", {6, 0, {}}, 6, 6},
        LimitCase{"no_quota", {8, 8, {"max 100000\n"}}, 8, 8},
        LimitCase{"quota_of_three", {8, 8, {"300000 100000\n"}}, 3, 3},
        LimitCase{"part_of_a_processor_rounds_up", {8, 8, {"150000 100000"}}, 2, 2},
        LimitCase{"quota_below_one_is_one", {8, 8, {"20000 100000"}}, 1, 2},
        LimitCase{"parent_quota_is_tighter", {8, 8, {"max 100000", "400000 100000"}}, 4, 4},
        LimitCase{"child_quota_is_tighter", {8, 8, {"200000 100000", "600000 100000"}}, 2, 2},
        LimitCase{"affinity_below_quota", {16, 3, {"1000000 100000"}}, 3, 3},
        LimitCase{"many_processors_cap_the_pool", {32, 32, {}}, 32, 8},
        LimitCase{
            "damaged_quota_texts_are_no_limit", {8, 8, {"", "abc 100000", "100000 0", "-5 100000", "2x 1"}}, 8, 8},
        LimitCase{"no_processor_online_is_one", {0, std::nullopt, {}}, 1, 2}),
    [](const ::testing::TestParamInfo<LimitCase>& param) { return std::string(param.param.name); });

// The process's control group read from a cgroup v2 tree: its own cpu.max and every parent's up to
// the root, nearest first; the root of a real tree has no cpu.max.
class CpuMaxChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // QUILLORA_TEST_TMP picks the scratch base, else /tmp. The random seed and the test name keep
    // each test's tree apart, and remove_all first clears anything already at that path.
    const char* base = std::getenv("QUILLORA_TEST_TMP");
    root_ = fs::path(base ? base : "/tmp") /
            ("cgroup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "user.slice" / "app.scope");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& relative, const std::string& text) { std::ofstream(root_ / relative) << text; }
  fs::path root_;
};

TEST_F(CpuMaxChain, ReadsFromTheGroupUpToTheRoot) {
  write("user.slice/app.scope/cpu.max", "max 100000\n");
  write("user.slice/cpu.max", "200000 100000\n");
  // Only the line starting 0:: is used and the v1 line is skipped. The root has no cpu.max, so the
  // chain ends at two texts, and the tightest of them gives 2.
  auto chain = common::read_cpu_max_chain("1:name=systemd:/ignored\n0::/user.slice/app.scope\n", root_);
  EXPECT_EQ(chain, (std::vector<std::string>{"max 100000\n", "200000 100000\n"}));
  EXPECT_EQ(common::usable_processors({8, 8, chain}), 2u);
}

TEST_F(CpuMaxChain, NoVersionTwoLineReadsNothing) {
  write("user.slice/cpu.max", "100000 100000\n");
  EXPECT_TRUE(common::read_cpu_max_chain("1:cpu,cpuacct:/user.slice\n", root_).empty());
}

TEST_F(CpuMaxChain, RootGroupReadsTheRootOnly) {
  write("cpu.max", "300000 100000\n");
  write("user.slice/cpu.max", "100000 100000\n");
  EXPECT_EQ(common::read_cpu_max_chain("0::/\n", root_), (std::vector<std::string>{"300000 100000\n"}));
}

TEST_F(CpuMaxChain, PathOutsideTheViewReadsNothing) {
  write("cpu.max", "100000 100000\n");
  // The path would climb above root_, so nothing is read even though root_/cpu.max exists.
  EXPECT_TRUE(common::read_cpu_max_chain("0::/../../elsewhere\n", root_).empty());
}

TEST(ProcessorLimits, ThisProcessHasAtLeastOneAndNoMoreThanOnline) {
  auto limits = common::read_processor_limits();
  ASSERT_TRUE(limits.affinity.has_value());
  EXPECT_GE(common::usable_processors(), 1u);
  EXPECT_LE(common::usable_processors(), limits.online);
  EXPECT_LE(common::usable_processors(), *limits.affinity);
}

// A thread held to one processor reads one, and the helper pool it would size is the smallest.
TEST(ProcessorLimits, ReadsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  // The mask just read allows at least one processor, so the loop below stops at the lowest
  // allowed one.
  std::size_t first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto limits = common::read_processor_limits();
  // The mask is put back before any expectation, so a failed check does not leave the thread
  // pinned for later tests.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(limits.affinity, 1u);
  EXPECT_EQ(common::usable_processors(limits), 1u);
  EXPECT_EQ(decode::default_helper_count(limits), 2u);
}

}  // namespace
