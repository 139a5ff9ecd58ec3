/*
 * Drives a page_probe::Probe through scripted ticks, answers and pauses and checks the step each
 * tick returns: send a new probe, wait for the one on its way, or end the process. Answers name a
 * probe by its number, counted back from current().
 */
#include "shell/core/page_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using page_probe::Step;

// One thing that happens to the probe, in order: a tick at `at_ms` (and the step it must give), an
// answer to the probe sent `answer_back` probes ago (0: the latest), or a pause.
struct Event {
  // Only the fields of its kind are read: at_ms and expect for a tick, answer_back for an answer.
  enum Kind { tick, answer, pause } kind;
  std::int64_t at_ms = 0;
  Step expect = Step::wait;
  std::uint64_t answer_back = 0;
};

Event tick_at(std::int64_t at, Step expect) { return {Event::tick, at, expect, 0}; }
Event answer_latest() { return {Event::answer, 0, Step::wait, 0}; }
Event answer_earlier(std::uint64_t back) { return {Event::answer, 0, Step::wait, back}; }
Event paused() { return {Event::pause, 0, Step::wait, 0}; }

struct ProbeCase {
  const char* name;
  std::vector<Event> events;
};

class PageProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(PageProbe, SendsWaitsAndEnds) {
  page_probe::Probe probe;
  std::size_t n = 0;
  for (const auto& e : GetParam().events) {
    ++n;
    switch (e.kind) {
      case Event::tick:
        EXPECT_EQ(probe.tick(e.at_ms), e.expect) << "event " << n << ", tick at " << e.at_ms;
        break;
      case Event::answer:
        // answer_back 0 answers current(), 1 the probe before it, and so on.
        probe.answered(probe.current() - e.answer_back);
        break;
      case Event::pause:
        probe.pause();
        break;
    }
  }
}

constexpr std::int64_t limit = page_probe::silence_limit_ms;

// Read against silence_limit_ms: an answered probe is followed by a new one at the next tick,
// however late; an unanswered one gives wait until exactly the limit has passed since it was sent,
// then end once, after which a tick sends again; an answer to the earlier probe leaves the later
// one counting from 2000; and a pause drops the probe in flight so the limit counts from the next
// send at limit + 60000.
INSTANTIATE_TEST_SUITE_P(
    Probes, PageProbe,
    ::testing::Values(ProbeCase{"an_answering_page_is_probed_again_and_never_ended",
                                {tick_at(0, Step::send), answer_latest(), tick_at(2000, Step::send), answer_latest(),
                                 tick_at(4000, Step::send), tick_at(6000, Step::wait), answer_latest(),
                                 tick_at(8000, Step::send), answer_latest(), tick_at(8000 + 10 * limit, Step::send)}},
                      ProbeCase{"a_probe_unanswered_for_the_limit_ends_the_process_once",
                                {tick_at(0, Step::send), tick_at(2000, Step::wait), tick_at(limit - 1, Step::wait),
                                 tick_at(limit, Step::end), tick_at(limit + 2000, Step::send)}},
                      ProbeCase{"a_late_answer_to_an_earlier_probe_does_not_count",
                                {tick_at(0, Step::send), paused(), tick_at(2000, Step::send), answer_earlier(1),
                                 tick_at(4000, Step::wait), tick_at(2000 + limit, Step::end)}},
                      ProbeCase{"a_pause_forgets_the_probe_on_its_way",
                                {tick_at(0, Step::send), tick_at(limit - 1000, Step::wait), paused(),
                                 tick_at(limit + 60000, Step::send), tick_at(limit + 62000, Step::wait),
                                 tick_at(2 * limit + 60000, Step::end)}}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
