/*
 * Feeds one page_recovery::Policy a sequence of page ends, each with its cause and time in
 * milliseconds, and checks whether each is reloaded and the notice shown.
 */
#include "shell/core/page_recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using page_recovery::Cause;

struct PageEnd {
  Cause cause;
  std::int64_t at_ms;
  bool reload;
  const char* notice;
};

struct RecoveryCase {
  const char* name;
  std::vector<PageEnd> ends;
};

class PageRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(PageRecovery, ReloadsAndSaysWhy) {
  page_recovery::Policy policy;
  // The same policy sees every end of a case, so earlier ends count against later ones.
  for (const auto& end : GetParam().ends) {
    auto d = policy.on_ended(end.cause, end.at_ms);
    EXPECT_EQ(d.reload, end.reload) << "at " << end.at_ms;
    EXPECT_EQ(d.notice, end.notice) << "at " << end.at_ms;
  }
}

constexpr const char* crashed = "The page stopped unexpectedly and was reloaded.";
// The notice for an end that is offered rather than reloaded.
constexpr const char* again = "The page stopped unexpectedly again. Reload it when you are ready.";

// The third case shows which ends count: at 120000 the end at 60000, exactly a minute older, no
// longer does, leaving 90000, 119999 and 120000 itself, three, so it is reloaded; at 125000 the
// ends at 90000, 119999 and 120000 plus itself make four within the minute, so it is not.
INSTANTIATE_TEST_SUITE_P(
    Ends, PageRecovery,
    ::testing::Values(RecoveryCase{"each_cause_has_its_line",
                                   {{Cause::crashed, 0, true, crashed},
                                    {Cause::out_of_memory, 70000, true, "The page ran out of memory and was reloaded."},
                                    {Cause::unresponsive, 140000, true,
                                     "The page stopped responding and was reloaded."}}},
                      RecoveryCase{"a_fourth_end_within_a_minute_is_offered_not_reloaded",
                                   {{Cause::crashed, 0, true, crashed},
                                    {Cause::crashed, 1000, true, crashed},
                                    {Cause::unresponsive, 2000, true, "The page stopped responding and was reloaded."},
                                    {Cause::crashed, 3000, false, again},
                                    {Cause::crashed, 4000, false, again}}},
                      RecoveryCase{"ends_a_minute_apart_are_always_reloaded",
                                   {{Cause::crashed, 0, true, crashed},
                                    {Cause::crashed, 30000, true, crashed},
                                    {Cause::crashed, 59999, true, crashed},
                                    {Cause::crashed, 60000, true, crashed},
                                    {Cause::crashed, 90000, true, crashed},
                                    {Cause::crashed, 119999, true, crashed},
                                    {Cause::crashed, 120000, true, crashed},
                                    {Cause::crashed, 125000, false, again}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
