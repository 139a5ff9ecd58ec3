/*
 * Tests two commands. reveal_in_finder checks a path against AllowedPaths and asks the app to show
 * it, giving its result through a callback. log_frontend_decode_event writes a prefixed line only
 * when the frontend trace is on, shortening long messages without splitting a multi-byte
 * character.
 */
#include "main/sync_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "test_support/fake_app.hpp"
#include "test_support/temp_dir.hpp"

// The command's answer as its callback gives it; the fake file manager answers at once.
Result<void> reveal(const std::string& path, const AllowedPaths& allowed, FakeApp& app) {
  // Captures the callback's result; if the callback never runs, the expectation fails and a
  // failure is returned instead of reading an empty optional.
  std::optional<Result<void>> answer;
  commands::reveal_in_finder(path, allowed, app, [&](Result<void> r) { answer = std::move(r); });
  EXPECT_TRUE(answer.has_value()) << "answered";
  return answer ? *answer : Result<void>(fail("no answer"));
}

TEST(RevealInFinder, FoldersOpenFilesAreSelectedAndOutsideIsRefused) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "lib/study");
  std::ofstream(tmp.path() / "lib/study/a.dcm") << "x";
  AllowedPaths allowed;
  allowed.add_root(std::filesystem::canonical(tmp.path() / "lib"));
  FakeApp app;

  ASSERT_TRUE(reveal((tmp.path() / "lib/study").string(), allowed, app));
  ASSERT_TRUE(reveal((tmp.path() / "lib/study/a.dcm").string(), allowed, app));
  ASSERT_EQ(app.revealed.size(), 2u);
  // A folder is opened (true); a file is selected within its folder (false) and passed in
  // canonical form.
  EXPECT_TRUE(app.revealed[0].second);
  EXPECT_FALSE(app.revealed[1].second);
  EXPECT_EQ(app.revealed[1].first, std::filesystem::canonical(tmp.path() / "lib/study/a.dcm"));

  // The parent of the allowed root is outside it and is refused.
  auto outside = reveal(tmp.path().string(), allowed, app);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "reveal: path is outside allowed scope");
  EXPECT_EQ(reveal("", allowed, app).error(), "reveal: path is empty");
  // Refused paths reach the app never, so the count stays at two.
  EXPECT_EQ(app.revealed.size(), 2u);
}

TEST(FrontendDecodeLog, WritesOnlyWithTheTraceOnAndCutsOnCharacterBoundaries) {
  DebugSettings off;
  DebugSettings on;
  on.frontend_decode_trace = true;
  std::ostringstream log;
  commands::log_frontend_decode_event(off, "hidden", log);
  EXPECT_EQ(log.str(), "");

  struct Case {
    std::string message;
    std::string logged;
  };
  // 4096 bytes are kept whole; at 4097, 4093 bytes plus "..." are kept, so the line is 4096 bytes
  // long again.
  std::string exact(4096, 'a');
  std::string over(4097, 'b');
  // "é" is two bytes; placed so that byte 4093 is its second byte.
  std::string split = std::string(4092, 'c') + "\xC3\xA9" + std::string(10, 'd');
  for (const auto& c : std::vector<Case>{{"short", "short"},
                                         {exact, exact},
                                         {over, std::string(4093, 'b') + "..."},
                                         {split, std::string(4092, 'c') + "..."}}) {
    std::ostringstream out;
    commands::log_frontend_decode_event(on, c.message, out);
    // Each written line has the "[frontend-decode] " prefix and ends with a newline.
    EXPECT_EQ(out.str(), "[frontend-decode] " + c.logged + "\n");
  }
}
