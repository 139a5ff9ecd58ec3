#include "shell/reuse/given_back.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

gint64 now_us = 0;
gint64 test_clock() { return now_us; }

constexpr std::uint64_t window = 7;
constexpr std::size_t frame = reuse::GivenBack::smallest;
constexpr gint64 idle = reuse::GivenBack::idle_us;

// An engine of its own, and replies made in it as the extension makes them: an ArrayBuffer the page
// gets, remembered as given to the window.
struct Engine {
  JSCContext* ctx = jsc_context_new();
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { g_object_unref(ctx); }

  JSCValue* reply(reuse::GivenBack& set, std::size_t size) {
    JSCValue* array = jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size);
    gsize length = 0;
    void* data = jsc_value_typed_array_get_data(array, &length);
    JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
    g_object_unref(array);
    set.given(window, data, size);
    return buffer;
  }
};

// What happens after a frame's buffer was handed back, in order: the clock moves on, a call of the
// page goes out, or one ends.
struct Step {
  gint64 after_us;
  int sent;
  int ended;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  bool held;
};

TEST(GivenBack, AHandedBackBufferWaitsForTheAnswersOnTheirWayAndGoesAfterIdleSeconds) {
  const std::vector<Case> cases = {
      {"nothing asked, not yet idle", {{idle - 1, 0, 0}}, true},
      {"nothing asked, idle", {{idle, 0, 0}}, false},
      // A frame that takes the program longer than the idle time still finds the buffer.
      {"a call waits far past the idle time", {{0, 1, 0}, {20 * idle, 0, 0}}, true},
      {"a call sent after some idle seconds", {{idle - 1, 1, 0}, {20 * idle, 0, 0}}, true},
      {"idle counts from the call's end", {{0, 1, 0}, {20 * idle, 0, 1}, {idle - 1, 0, 0}}, true},
      {"idle after the call's end", {{0, 1, 0}, {20 * idle, 0, 1}, {idle, 0, 0}}, false},
      {"one of two calls ended", {{0, 2, 0}, {idle, 0, 1}, {2 * idle, 0, 0}}, true},
      {"both calls ended", {{0, 2, 0}, {idle, 0, 2}, {idle, 0, 0}}, false},
      // A stray end (more ends than calls) does not stand for a call sent later.
      {"an end without its call", {{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {idle, 0, 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    now_us = 1000 * idle;
    reuse::GivenBack set(&test_clock);
    JSCValue* buffer = engine.reply(set, frame);
    ASSERT_TRUE(set.take_back(engine.ctx, window, buffer));
    for (const auto& step : c.steps) {
      now_us += step.after_us;
      for (int i = 0; i < step.sent; ++i) set.call_sent();
      for (int i = 0; i < step.ended; ++i) set.call_ended();
    }
    EXPECT_EQ(!set.let_go_if_idle(), c.held);
    EXPECT_EQ(set.held(), c.held ? 1u : 0u);
    // A held buffer is the next reply of its size; one let go is not.
    JSCValue* again = set.reuse(engine.ctx, window, frame);
    EXPECT_EQ(again, c.held ? buffer : nullptr);
    if (again) g_object_unref(again);
    g_object_unref(buffer);
  }
}

TEST(GivenBack, TakesBackOnlyItsOwnRepliesAndHandsThemOutOnceForTheirSizeAndWindow) {
  Engine engine;
  now_us = 0;
  reuse::GivenBack set(&test_clock);
  JSCValue* buffer = engine.reply(set, frame);
  // A buffer the page made itself is not one of the replies.
  JSCValue* made = jsc_value_new_typed_array(engine.ctx, JSC_TYPED_ARRAY_UINT8, frame);
  JSCValue* own = jsc_value_typed_array_get_buffer(made);
  g_object_unref(made);
  EXPECT_FALSE(set.take_back(engine.ctx, window, own));
  EXPECT_FALSE(set.take_back(engine.ctx, window + 1, buffer));
  ASSERT_TRUE(set.take_back(engine.ctx, window, buffer));
  EXPECT_FALSE(set.take_back(engine.ctx, window, buffer));
  EXPECT_EQ(set.reuse(engine.ctx, window, frame + 1), nullptr);
  EXPECT_EQ(set.reuse(engine.ctx, window + 1, frame), nullptr);
  JSCValue* again = set.reuse(engine.ctx, window, frame);
  EXPECT_EQ(again, buffer);
  EXPECT_EQ(set.reuse(engine.ctx, window, frame), nullptr);
  if (again) g_object_unref(again);
  g_object_unref(own);
  g_object_unref(buffer);
}

}  // namespace
