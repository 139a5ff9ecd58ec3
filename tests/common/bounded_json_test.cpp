/*
 * Checks that bounded_json refuses a text past either its byte size or its nesting depth, and that
 * parse reports the same refusal as check_bounds, marked past_bounds. A table of texts covers the
 * depth count at and one past 128, brackets inside strings and after escaped backslashes, stray
 * closers, siblings, and the size bound. A last test tells a malformed text from one that is past
 * a bound.
 */
#include "common/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Adds levels openers, then inner, then as many closers; for example nested(2, "[", "]", "1")
// gives [[1]]. An opener like [{"k": adds two levels of depth per repetition.
std::string nested(std::size_t levels, const std::string& open, const std::string& close, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

struct BoundsCase {
  const char* name;
  std::string text;
  bounded_json::Limits limits;
  bool accepted;
  const char* refusal;  // part of the error when refused
};

class BoundedJsonBounds : public ::testing::TestWithParam<BoundsCase> {};

// Both functions run on every case; for a refused text, parse must flag past_bounds and carry
// exactly the text check_bounds gave.
TEST_P(BoundedJsonBounds, RefusesPastEitherBound) {
  const auto& c = GetParam();
  auto checked = bounded_json::check_bounds(c.text, c.limits);
  EXPECT_EQ(static_cast<bool>(checked), c.accepted);
  auto parsed = bounded_json::parse(c.text, c.limits);
  if (c.accepted) return;
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().past_bounds);
  EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
  EXPECT_EQ(parsed.error().text, checked.error());
}

// Used with {18, 128} below, the first field is the byte size bound and the second the depth
// bound: here 1 MiB and 128 levels.
const bounded_json::Limits page{1024 * 1024, 128};

// In the backslash cases the escaped backslash ends the string, so the brackets after it count: 1
// outer plus 127 is 128 and accepted, 1 plus 128 is 129 and refused. For the size bound, 16 spaces
// plus [] is 18 bytes, at the bound, and 17 spaces give 19.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJsonBounds,
    ::testing::Values(
        BoundsCase{"arrays_at_the_bound", nested(128, "[", "]", "1"), page, true, ""},
        BoundsCase{"arrays_one_past_the_bound", nested(129, "[", "]", "1"), page, false,
                   "nested deeper than the 128 levels allowed"},
        BoundsCase{"objects_one_past_the_bound", nested(129, "{\"a\":", "}", "1"), page, false, "128 levels"},
        BoundsCase{"mixed_two_hundred_thousand_levels", nested(100000, "[{\"k\":", "}]", "null"), page, false,
                   "128 levels"},
        BoundsCase{"brackets_inside_strings_do_not_count", "[\"" + std::string(500, '[') + "\", \"\\\"[[[\"]", page,
                   true, ""},
        BoundsCase{"an_escaped_backslash_ends_before_the_quote", "[\"\\\\\"," + nested(127, "[", "]", "0") + "]", page,
                   true, ""},
        BoundsCase{"an_escaped_backslash_then_openers_count", "[\"\\\\\"," + nested(128, "[", "]", "0") + "]", page,
                   false, "128 levels"},
        BoundsCase{"stray_closers_buy_no_room", std::string(300, ']') + nested(129, "[", "]", "0"), page, false,
                   "128 levels"},
        BoundsCase{"siblings_are_not_depth",
                   "[" + std::string(5000, ' ') + nested(1, "[", "]", "") + "," + nested(127, "[", "]", "") + "]", page,
                   true, ""},
        BoundsCase{"at_the_size_bound", std::string(16, ' ') + "[]", {18, 128}, true, ""},
        BoundsCase{"one_byte_past_the_size_bound",
                   std::string(17, ' ') + "[]",
                   {18, 128},
                   false,
                   "the JSON text of 19 bytes is larger than the 18 bytes allowed"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A malformed text must come back with past_bounds false and a parse error, so callers can tell
// bad JSON from JSON that is too large or too deep.
TEST(BoundedJson, ParsesWithinTheBoundsAndTellsAParseErrorFromABound) {
  auto ok = bounded_json::parse(R"({"db":"sqlite:viewer.db","values":[1,"a",null]})", page);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["values"][1], "a");

  auto malformed = bounded_json::parse("{\"db\":", page);
  ASSERT_FALSE(malformed);
  EXPECT_FALSE(malformed.error().past_bounds);
  EXPECT_NE(malformed.error().text.find("parse error"), std::string::npos) << malformed.error().text;
}

}  // namespace
