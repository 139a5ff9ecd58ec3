// Paths that are not UTF-8, as JSON carries them between the backend and the page.

#include "common/path_bytes.hpp"

#include <gtest/gtest.h>

namespace {

struct FromJsonCase {
  const char* name;
  nlohmann::json value;
  std::optional<std::string> bytes;
};

class PathBytesFromJson : public ::testing::TestWithParam<FromJsonCase> {};

TEST_P(PathBytesFromJson, TakesTheTextOrTheHexBytesAndNothingElse) {
  EXPECT_EQ(path_bytes::from_json(GetParam().value), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathBytesFromJson,
    ::testing::Values(FromJsonCase{"text_as_it_is", "/in/a b.dcm", std::string("/in/a b.dcm")},
                      FromJsonCase{"text_that_looks_like_hex", "2f61", std::string("2f61")},
                      FromJsonCase{"hex_bytes", {{"pathBytes", "2f696e2fff fe"}}, std::nullopt},
                      FromJsonCase{"hex_of_ff_fe", {{"pathBytes", "2f696e2ffffe"}}, std::string("/in/\xff\xfe")},
                      FromJsonCase{"upper_case_hex", {{"pathBytes", "2F"}}, std::nullopt},
                      FromJsonCase{"odd_length", {{"pathBytes", "2f6"}}, std::nullopt},
                      FromJsonCase{"zero_byte", {{"pathBytes", "2f00"}}, std::nullopt},
                      FromJsonCase{"other_key_beside", {{"pathBytes", "2f"}, {"path", "/x"}}, std::nullopt},
                      FromJsonCase{"bytes_not_text", {{"pathBytes", 47}}, std::nullopt},
                      FromJsonCase{"number", 47, std::nullopt}, FromJsonCase{"null", nullptr, std::nullopt}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(PathBytes, EveryByteButZeroGoesThereAndBack) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  auto hex = path_bytes::to_hex(all);
  EXPECT_EQ(hex.size(), 2 * all.size());
  EXPECT_EQ(hex.substr(0, 6), "010203");
  EXPECT_EQ(path_bytes::from_hex(hex), all);
}

}  // namespace
