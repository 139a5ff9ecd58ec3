#include "common/startup_trace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The trace's lines are read back by the start-up bench; a command name is the page's text and may
// not write a line of its own, split one, or pass for a milestone.
TEST(StartupTrace, CommandNamesCannotForgeOrSplitLines) {
  char program[] = "quillora";
  char flag[] = "--startup-trace";
  char* argv[] = {program, flag};
  common::enable_startup_trace_if_requested(2, argv);
  ASSERT_TRUE(common::startup_trace_enabled());

  struct TraceCase {
    std::string command;
    std::string milestone;
  };
  const TraceCase cases[] = {
      {"plugin:sql|select", "call:plugin:sql|select"},
      {"a b", "call:a?b"},
      {"x 1\n[startup-trace] library-ready", "call:x?1??startup-trace??library-ready"},
      {std::string("nul\0byte", 8), "call:nul?byte"},
      {std::string(100, 'c'), "call:" + std::string(64, 'c')},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    common::startup_trace_call("call", c.command);
    std::string line = testing::internal::GetCapturedStderr();
    std::string prefix = "[startup-trace] " + c.milestone + " ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    std::string rest = line.substr(prefix.size());
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(rest.find_first_not_of("0123456789"), rest.size() - 1) << line;
  }
}

}  // namespace
